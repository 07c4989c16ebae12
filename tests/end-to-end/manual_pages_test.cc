// The manual pages as the build makes them: each renders without a warning from groff, and each
// lists exactly the commands and the options that its program's --help lists, command by command.
#include <gmock/gmock.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/host_run.h"

namespace NorvaneFiles::testing {
namespace {

using Names = std::set<std::string>;

struct Page {
  std::string name;
  std::filesystem::path program;
};

const Page kPages[] = {{"norvane-files", NORVANE_FILES_PROGRAM},
                       {"norvane-daemon", NORVANE_DAEMON_PROGRAM}};

std::filesystem::path pageFile(const Page& page, const std::string& suffix = "") {
  return std::filesystem::path(NORVANE_MAN_DIR) / (page.name + ".1" + suffix);
}

// What --help lists, for the program or one of its commands: the names of the options and of
// the commands.
struct Help {
  Names options;
  Names commands;
};

Help helpOf(const Page& page, const std::string& command = "") {
  std::vector<std::string> arguments;
  if (!command.empty()) arguments.push_back(command);
  arguments.push_back("--help");
  HostRun run = runOnHost(page.program, arguments);
  EXPECT_EQ(run.status, 0) << run.errors;
  Help help;
  std::istringstream lines(run.output);
  std::string line, heading;
  // "  -h,--help   Print this ..." under "Options:"; "  mount   Show ..." under "Subcommands:".
  static const std::regex entry(R"(^  (\S+))");
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!line.empty() && line[0] != ' ') {
      heading = line;
    } else if (std::regex_search(line, match, entry)) {
      if (heading == "Options:" && match[1].str()[0] == '-') {
        std::istringstream names(match[1].str());
        for (std::string name; std::getline(names, name, ',');) help.options.insert(name);
      } else if (heading == "Subcommands:") {
        help.commands.insert(match[1].str());
      }
    }
  }
  return help;
}

// The options a page documents, by section: "OPTIONS" for the program's own, "COMMANDS/NAME" for
// each command's. An option is documented where a line of the section starts with its name in
// bold, as the term of a list of options does; a name only mentioned in the text is not.
std::map<std::string, Names> documentedOptions(const Page& page) {
  std::ifstream roff(pageFile(page));
  EXPECT_TRUE(roff) << pageFile(page);
  std::map<std::string, Names> sections;
  std::string line, section, heading;
  static const std::regex bold(R"(\\fB(-[^\\ ]+)\\fR)");
  while (std::getline(roff, line)) {
    if (line.starts_with(".SH ")) {
      heading = line.substr(4);
      section = heading;
      sections[section];
    } else if (line.starts_with(".SS ")) {
      section = heading + "/" + line.substr(4);
      sections[section];
    } else if (line.starts_with("\\fB-")) {
      for (std::sregex_iterator match(line.begin(), line.end(), bold), end; match != end; ++match) {
        sections[section].insert((*match)[1].str());
      }
    }
  }
  return sections;
}

Names commandsIn(const std::map<std::string, Names>& sections) {
  Names commands;
  for (const auto& [section, options] : sections) {
    if (section.starts_with("COMMANDS/")) commands.insert(section.substr(9));
  }
  return commands;
}

TEST(ManualPagesTest, EachPageRendersWithoutAWarning) {
  for (const Page& page : kPages) {
    HostRun run = runOnHost(
        "/usr/bin/man",
        {"--warnings=w", "-E", "UTF-8", "-l", "-Tutf8", "-Z", pageFile(page, ".gz").string()},
        {"MANWIDTH=80", "LC_ALL=C.UTF-8", "MAN_KEEP_STDERR=1"});
    EXPECT_EQ(run.status, 0) << page.name;
    EXPECT_EQ(run.errors, "") << page.name;
    EXPECT_THAT(run.output, ::testing::HasSubstr("NAME")) << page.name;
  }
}

TEST(ManualPagesTest, EachPageListsTheOptionsOfItsProgram) {
  for (const Page& page : kPages) {
    std::map<std::string, Names> sections = documentedOptions(page);
    Help help = helpOf(page);
    EXPECT_EQ(sections["OPTIONS"], help.options) << page.name;
    EXPECT_THAT(help.options, ::testing::IsSupersetOf({"-h", "--help", "--version"})) << page.name;
    EXPECT_EQ(commandsIn(sections), help.commands) << page.name;
  }
}

TEST(ManualPagesTest, EachCommandsSectionListsTheOptionsOfThatCommand) {
  const Page& page = kPages[0];
  std::map<std::string, Names> sections = documentedOptions(page);
  Names commands = helpOf(page).commands;
  ASSERT_THAT(commands, ::testing::Contains("mount"));
  for (const std::string& command : commands) {
    // Every command takes -h and --help, which the page's OPTIONS tell once for all.
    Names options = helpOf(page, command).options;
    options.erase("-h");
    options.erase("--help");
    EXPECT_EQ(sections["COMMANDS/" + command], options) << command;
  }
}

}  // namespace
}  // namespace NorvaneFiles::testing
