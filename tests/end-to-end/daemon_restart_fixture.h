// The frame of the end-to-end tests of the daemon's lasting state: the real daemon program,
// asked for anchors and for the changes since them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "end-to-end/end_to_end_fixture.h"

namespace NorvaneFiles::testing {

// The files of `folder` whose names start with `prefix` and end with `suffix`.
inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder,
                                                  const std::string& prefix,
                                                  const std::string& suffix = "") {
  std::vector<std::filesystem::path> found;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) found.push_back(item.path());
  }
  return found;
}

// The same in the daemon's folder of the isolated home, where its state is kept by default.
inline std::vector<std::filesystem::path> stateFiles(const IsolatedHome& home,
                                                     const std::string& prefix,
                                                     const std::string& suffix = "") {
  return filesIn(configurationFileIn(home).parent_path(), prefix, suffix);
}

class DaemonRestartTest : public EndToEndTest {
 protected:
  std::string anchorNow() {
    auto answers = ask({{"op", "anchor"}});
    EXPECT_THAT(answers, ::testing::SizeIs(1));
    return answers.empty() ? "" : text(answers[0].at("anchor"));
  }
  // The answer to "changes" from `anchor`: its items' ids, its deleted ids and its anchor, or
  // nothing when refused.
  struct Changes {
    std::set<std::string> updated;
    std::set<std::string> deleted;
    std::string anchor;
  };
  std::optional<Changes> changesFrom(const std::string& anchor, std::string* refusal = nullptr) {
    auto answers = ask({{"op", "changes"}, {"anchor", anchor}});
    if (answers.size() != 1 || answers[0].contains("error")) {
      if (refusal && answers.size() == 1) *refusal = text(answers[0].at("error"));
      return std::nullopt;
    }
    Changes changes;
    for (const auto& item : answers[0].at("items").as_array()) {
      changes.updated.insert(text(item.as_object().at("id")));
    }
    for (const auto& id : answers[0].at("deleted").as_array()) changes.deleted.insert(text(id));
    changes.anchor = text(answers[0].at("anchor"));
    return changes;
  }
};

}  // namespace NorvaneFiles::testing
