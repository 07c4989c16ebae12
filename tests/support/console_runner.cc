/*
 * Runs the console inside the test process with its output sent to a temporary file, then reads
 * that file back and parses it line by line as JSON.
 */
#include "support/console_runner.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <sstream>

#include "console.h"
#include "printing.h"

namespace NorvaneFiles::testing {

ConsoleRun runConsoleInProcess(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "norvane-files");
  std::vector<const char*> argv;
  // These pointers refer into the strings of `arguments`, so the program name has to be inserted
  // first and the vector left alone until the console returns.
  for (const auto& argument : arguments) argv.push_back(argument.c_str());

  std::FILE* output = std::tmpfile();
  console::setOutput(output);
  ConsoleRun run;
  run.status = console::runConsole(static_cast<int>(argv.size()), argv.data());
  console::setOutput(nullptr);

  // The console wrote through this same stream, so its position stands at the end; without the
  // rewind nothing would be read.
  std::rewind(output);
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, output)) > 0;) text.append(chunk, n);
  std::fclose(output);
  // getline below accepts a last line without its line feed, so a cut-off line has to be caught
  // here.
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "output ends without a line feed: " << text;

  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    try {
      run.lines.push_back(json::parse(line));
    } catch (const std::exception&) {
      ADD_FAILURE() << "the console printed a line that is not JSON: " << line;
    }
  }
  return run;
}

std::vector<std::string> commandWords(const std::string& text) {
  std::istringstream words(text);
  std::vector<std::string> result;
  for (std::string word; words >> word;) result.push_back(word);
  return result;
}

}  // namespace NorvaneFiles::testing
