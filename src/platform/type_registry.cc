/*
 * Answers which file type belongs to an identifier or a filename extension, and whether one type
 * is a kind of another. A fixed table lists direct parents only; on first use the registry expands
 * it into records holding every ancestor, plus an index from extension to record. The UTType
 * functions look records up there and wrap their addresses, so two handles on one type compare
 * equal by pointer. After construction the registry is only read, which is why lookups take no
 * lock.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "platform/ut_type.h"

namespace NorvaneFiles {
namespace {

// One row of the table. Each name in parents must be the identifier of some row, or building the
// registry throws from at(); rows may come in any order.
struct TypeRecord {
  const char* identifier;
  std::vector<const char*> parents;
  std::vector<const char*> extensions;
};

// The types this platform knows. Parents are direct supertypes; extensions are lower case.
const std::vector<TypeRecord>& typeTable() {
  static const std::vector<TypeRecord> table = {
      {"public.item", {}, {}},
      {"public.content", {}, {}},
      {"public.data", {"public.item"}, {}},
      {"public.directory", {"public.item"}, {}},
      {"public.folder", {"public.directory"}, {}},
      {"com.apple.package", {"public.directory"}, {}},
      {"com.apple.bundle", {"public.directory"}, {"bundle"}},
      {"com.apple.application-bundle", {"com.apple.package", "com.apple.bundle"}, {"app"}},
      {"public.text", {"public.data", "public.content"}, {}},
      {"public.plain-text", {"public.text"}, {"txt", "text"}},
      {"public.utf8-plain-text", {"public.plain-text"}, {}},
      {"net.daringfireball.markdown", {"public.plain-text"}, {"md", "markdown"}},
      {"public.comma-separated-values-text", {"public.text"}, {"csv"}},
      {"public.json", {"public.text"}, {"json"}},
      {"public.xml", {"public.text"}, {"xml"}},
      {"public.html", {"public.text"}, {"html", "htm"}},
      {"public.source-code", {"public.plain-text"}, {}},
      {"public.c-source", {"public.source-code"}, {"c"}},
      {"public.c-header", {"public.source-code"}, {"h"}},
      {"public.c-plus-plus-source", {"public.source-code"}, {"cc", "cpp", "cxx"}},
      {"public.python-script", {"public.source-code"}, {"py"}},
      {"public.shell-script", {"public.source-code"}, {"sh"}},
      {"com.adobe.pdf", {"public.data", "public.content"}, {"pdf"}},
      {"public.rtf", {"public.text"}, {"rtf"}},
      {"public.image", {"public.data", "public.content"}, {}},
      {"public.jpeg", {"public.image"}, {"jpg", "jpeg"}},
      {"public.png", {"public.image"}, {"png"}},
      {"com.compuserve.gif", {"public.image"}, {"gif"}},
      {"public.tiff", {"public.image"}, {"tif", "tiff"}},
      {"public.svg-image", {"public.image"}, {"svg"}},
      {"public.audiovisual-content", {"public.data", "public.content"}, {}},
      {"public.audio", {"public.audiovisual-content"}, {}},
      {"public.mp3", {"public.audio"}, {"mp3"}},
      {"com.microsoft.waveform-audio", {"public.audio"}, {"wav"}},
      {"public.movie", {"public.audiovisual-content"}, {}},
      {"public.mpeg-4", {"public.movie"}, {"mp4"}},
      {"com.apple.quicktime-movie", {"public.movie"}, {"mov"}},
      {"public.archive", {"public.data"}, {}},
      {"public.zip-archive", {"public.archive"}, {"zip"}},
      {"org.gnu.gnu-zip-archive", {"public.archive"}, {"gz"}},
      {"public.tar-archive", {"public.archive"}, {"tar"}},
      {"org.openxmlformats.wordprocessingml.document", {"public.data", "public.content"}, {"docx"}},
      {"org.openxmlformats.spreadsheetml.sheet", {"public.data", "public.content"}, {"xlsx"}},
      {"org.openxmlformats.presentationml.presentation",
       {"public.data", "public.content"},
       {"pptx"}},
  };
  return table;
}

}  // namespace

// Resolves the table once into types with their transitive supertypes.
class TypeRegistry {
 public:
  // The language runs this initialisation once, even when several threads arrive together; the
  // others wait until the registry is complete.
  static const TypeRegistry& shared() {
    static const TypeRegistry registry;
    return registry;
  }

  const UTType::Record* find(std::string_view identifier) const {
    auto it = types_.find(identifier);
    return it == types_.end() ? nullptr : &it->second;
  }

  // Lowers the extension, then returns the first type listed for it that conforms to supertype.
  // For example MD becomes md, which finds net.daringfireball.markdown; that passes for
  // public.data, reached through public.plain-text and public.text, but for public.folder the
  // result is null. The extension comes without its dot, as in the table.
  const UTType::Record* forExtension(std::string_view extension, const UTType& supertype) const {
    // ASCII only: extensions in the table are ASCII, and a locale's rules must not change them.
    std::string lower(extension);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto [first, last] = byExtension_.equal_range(lower);
    // Several types may share an extension; equal keys keep their order of insertion, so the
    // earlier row is tried first.
    for (auto it = first; it != last; ++it) {
      if (UTType(it->second).conformsTo(supertype)) return it->second;
    }
    return nullptr;
  }

  // A registered type by its identifier, for the types that are always there.
  static UTType known(std::string_view identifier) { return UTType(shared().find(identifier)); }

 private:
  TypeRegistry() {
    // Indexing all rows before walking any lets a parent be found wherever its row stands.
    std::map<std::string, const TypeRecord*> records;
    for (const auto& record : typeTable()) records[record.identifier] = &record;
    for (const auto& record : typeTable()) {
      std::set<std::string> ancestors;
      collect(records, record, ancestors);
      // The ancestors leave out the type itself; for public.json they are public.content,
      // public.data, public.item and public.text, in the set's sorted order.
      types_.emplace(record.identifier,
                     UTType::Record{record.identifier, {ancestors.begin(), ancestors.end()}});
    }
    // This pass needs types_ filled, since the index stores pointers to the records in it.
    for (const auto& record : typeTable()) {
      for (const char* extension : record.extensions) {
        byExtension_.emplace(extension, &types_.at(record.identifier));
      }
    }
  }

  static void collect(const std::map<std::string, const TypeRecord*>& records,
                      const TypeRecord& record, std::set<std::string>& into) {
    for (const char* parent : record.parents) {
      // The insert tells whether the parent is new. com.apple.application-bundle reaches
      // public.directory through both its parents; the second time the insert fails and that
      // branch is not walked again.
      if (into.insert(parent).second) collect(records, *records.at(parent), into);
    }
  }

  // Map nodes never move, so the records' addresses stay valid for the registry's life.
  std::map<std::string, UTType::Record, std::less<>> types_;
  std::multimap<std::string, const UTType::Record*, std::less<>> byExtension_;
};

std::optional<UTType> UTType::withIdentifier(std::string_view identifier) {
  const Record* type = TypeRegistry::shared().find(identifier);
  return type ? std::optional<UTType>(UTType(type)) : std::nullopt;
}

std::optional<UTType> UTType::withFilenameExtension(std::string_view extension,
                                                    const UTType& supertype) {
  const Record* type = TypeRegistry::shared().forExtension(extension, supertype);
  return type ? std::optional<UTType>(UTType(type)) : std::nullopt;
}

const UTType& UTType::data() {
  // known() does not check for a missing record, so the identifier named here must stay in the
  // table.
  static const UTType type = TypeRegistry::known("public.data");
  return type;
}
const UTType& UTType::folder() {
  static const UTType type = TypeRegistry::known("public.folder");
  return type;
}
const UTType& UTType::directory() {
  static const UTType type = TypeRegistry::known("public.directory");
  return type;
}
const UTType& UTType::package() {
  static const UTType type = TypeRegistry::known("com.apple.package");
  return type;
}

// The pointer test covers the type itself, which its ancestors omit. The relation runs one way:
// public.png conforms to public.image, not the reverse.
bool UTType::conformsTo(const UTType& other) const {
  if (other.type_ == type_) return true;
  const auto& ancestors = type_->ancestors;
  return std::find(ancestors.begin(), ancestors.end(), other.identifier()) != ancestors.end();
}

}  // namespace NorvaneFiles
