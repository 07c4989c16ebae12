#include "enumeration/streamed_answer.h"

#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <string>

#include "daemon/daemon_error.h"
#include "daemon/daemon_request.h"
#include "daemon/protocol.h"
#include "items/item.h"

namespace NorvaneFiles {
namespace {

// Reads the members of one element of "items" from the parser's events, by the rules of
// Item::make: only the element's own members count (nested values are skipped, and a member
// holding one counts as mistyped), the last of two equal keys wins. The texts of one element go
// to one buffer, kept from element to element, so reading allocates nothing once it has grown.
class ElementReader {
 public:
  enum class Field { other, id, parent, name, size, created };

  void start() {
    texts_.clear();
    id_.reset();
    parent_.reset();
    name_.reset();
    size_.reset();
    created_.reset();
  }
  void key(std::string_view piece, std::size_t soFar, bool last) {
    if (soFar == piece.size()) key_.clear();
    if (!last || !key_.empty()) {  // a key in pieces; the usual whole one needs no copy
      key_.append(piece);
      if (!last) return;
      piece = key_;
    }
    field_ = fieldNamed(piece);
  }
  // A string's piece, the first when soFar is its size.
  void string(std::string_view piece, std::size_t soFar) {
    std::optional<Span>* text = textField();
    if (!text) return mistyped();
    if (soFar == piece.size()) text->emplace(Span{texts_.size(), texts_.size()});
    texts_.append(piece);
    (*text)->end = texts_.size();  // the value being read always ends the buffer
  }
  void number(std::optional<std::int64_t> whole, double value) {
    if (textField()) return mistyped();
    if (field_ == Field::size) size_ = whole;
    if (field_ == Field::created) created_ = value;
  }
  // A boolean, null, object or array: absent for every member this reads.
  void mistyped() {
    if (std::optional<Span>* text = textField()) text->reset();
    if (field_ == Field::size) size_.reset();
    if (field_ == Field::created) created_.reset();
  }
  std::shared_ptr<const Item> make() const {
    return Item::make(ItemMembers{view(id_), view(parent_), view(name_), size_, created_});
  }

 private:
  struct Span {
    std::size_t begin;
    std::size_t end;
  };

  static Field fieldNamed(std::string_view key) {
    switch (key.size()) {
      case 2:
        return key == "id" ? Field::id : Field::other;
      case 4:
        return key == "name" ? Field::name : key == "size" ? Field::size : Field::other;
      case 6:
        return key == "parent" ? Field::parent : Field::other;
      case 7:
        return key == "created" ? Field::created : Field::other;
      default:
        return Field::other;
    }
  }
  std::optional<Span>* textField() {
    switch (field_) {
      case Field::id:
        return &id_;
      case Field::parent:
        return &parent_;
      case Field::name:
        return &name_;
      default:
        return nullptr;
    }
  }
  std::optional<std::string_view> view(const std::optional<Span>& span) const {
    if (!span) return std::nullopt;
    return std::string_view(texts_).substr(span->begin, span->end - span->begin);
  }

  std::string texts_;
  std::optional<Span> id_;
  std::optional<Span> parent_;
  std::optional<Span> name_;
  std::optional<std::int64_t> size_;
  std::optional<double> created_;
  std::string key_;
  Field field_ = Field::other;
};

}  // namespace

// The parser's events, turned into items and members. `level` counts the containers open; a
// value starts at the level of its container. An element of the top-level "items" array (level
// 2) is read member by member as it arrives and becomes an item when it closes; another member
// of the top-level object is built on a value stack and kept; everything else only passes the
// parser's checks.
class AnswerDecoder::Handler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  enum class Top { unknown, object, array, scalar };

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    begin(Top::object);
    ++level_;
    return true;
  }
  bool on_object_end(std::size_t size, json::error_code&) {
    --level_;
    end([&] { stack_.push_object(size); });
    return true;
  }
  bool on_array_begin(json::error_code&) {
    if (isMember() && key_ == Protocol::Key::kItems) {
      items_.clear();  // a later "items" replaces an earlier one
      inItems_ = true;
    } else {
      begin(Top::array);
    }
    ++level_;
    return true;
  }
  bool on_array_end(std::size_t size, json::error_code&) {
    --level_;
    if (capture_ == Capture::none && inItems_ && level_ == 1) inItems_ = false;
    end([&] { stack_.push_array(size); });
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t soFar, json::error_code&) {
    return key(part, soFar, false);
  }
  bool on_key(json::string_view last, std::size_t soFar, json::error_code&) {
    return key(last, soFar, true);
  }

  bool on_string_part(json::string_view part, std::size_t soFar, json::error_code&) {
    return string(part, soFar, false);
  }
  bool on_string(json::string_view last, std::size_t soFar, json::error_code&) {
    return string(last, soFar, true);
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t value, json::string_view, json::error_code&) {
    return scalar([&] { stack_.push_int64(value); },
                  [&] { element_.number(value, static_cast<double>(value)); });
  }
  bool on_uint64(std::uint64_t value, json::string_view, json::error_code&) {
    return scalar([&] { stack_.push_uint64(value); },
                  [&] { element_.number(wholeNumber(value), static_cast<double>(value)); });
  }
  bool on_double(double value, json::string_view, json::error_code&) {
    return scalar([&] { stack_.push_double(value); },
                  [&] { element_.number(wholeNumber(value), value); });
  }
  bool on_bool(bool value, json::error_code&) {
    return scalar([&] { stack_.push_bool(value); }, [&] { element_.mistyped(); });
  }
  bool on_null(json::error_code&) {
    return scalar([&] { stack_.push_null(); }, [&] { element_.mistyped(); });
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  Top top() const { return top_; }
  json::object takeMembers() { return std::move(members_); }
  std::vector<ItemPointer> takeItems() { return std::move(items_); }

 private:
  enum class Capture { none, member, element };

  // A value starting now is a member of the top-level object.
  bool isMember() const { return capture_ == Capture::none && level_ == 1 && top_ == Top::object; }
  // An event at this level concerns the element's own members.
  bool atElementMember() const { return elementIsObject_ && level_ == captureLevel_ + 1; }

  // A value of kind `kind` starts: the document itself, a member, an element of "items", or
  // part of a value being read already.
  void begin(Top kind) {
    if (capture_ == Capture::element) {
      // A member holding an object or array (a scalar is read by the event that brings it).
      if (kind != Top::scalar && atElementMember()) element_.mistyped();
      return;
    }
    if (capture_ == Capture::member) return;
    if (level_ == 0) {
      top_ = kind;
    } else if (isMember()) {
      if (key_ == Protocol::Key::kItems) items_.clear();  // "items" that is no array: no items
      capture_ = Capture::member;
      captureLevel_ = level_;
      stack_.reset();
    } else if (inItems_ && level_ == 2) {
      capture_ = Capture::element;
      captureLevel_ = level_;
      elementIsObject_ = kind == Top::object;
      element_.start();
    }
  }

  // A container closed: the value it ends may be complete.
  template <class PushMember>
  void end(PushMember pushMember) {
    if (capture_ == Capture::member) pushMember();
    if (capture_ != Capture::none && level_ == captureLevel_) endCapture();
  }

  bool key(json::string_view piece, std::size_t soFar, bool last) {
    if (capture_ == Capture::member) {
      last ? stack_.push_key(piece) : stack_.push_chars(piece);
    } else if (capture_ == Capture::element) {
      if (atElementMember()) element_.key(piece, soFar, last);
    } else if (isMember()) {
      if (soFar == piece.size()) key_.clear();  // a new key's first piece
      key_.append(piece.data(), piece.size());
    }
    return true;
  }

  bool string(json::string_view piece, std::size_t soFar, bool last) {
    if (soFar == piece.size()) begin(Top::scalar);  // the string's first piece
    if (capture_ == Capture::member) {
      last ? stack_.push_string(piece) : stack_.push_chars(piece);
    } else if (capture_ == Capture::element && atElementMember()) {
      element_.string(piece, soFar);
    }
    if (last) endScalar();
    return true;
  }

  template <class PushMember, class ReadElement>
  bool scalar(PushMember pushMember, ReadElement readElement) {
    begin(Top::scalar);
    if (capture_ == Capture::member) pushMember();
    if (capture_ == Capture::element && atElementMember()) readElement();
    endScalar();
    return true;
  }
  void endScalar() {
    if (capture_ != Capture::none && level_ == captureLevel_) endCapture();
  }

  void endCapture() {
    if (capture_ == Capture::element) {
      if (elementIsObject_) {
        if (auto item = element_.make()) items_.push_back(std::move(item));
      }
    } else {
      members_.insert_or_assign(key_, stack_.release());
    }
    capture_ = Capture::none;
  }

  Top top_ = Top::unknown;
  std::size_t level_ = 0;
  bool inItems_ = false;
  std::string key_;  // the top-level object's current key
  Capture capture_ = Capture::none;
  std::size_t captureLevel_ = 0;
  json::value_stack stack_;
  ElementReader element_;
  bool elementIsObject_ = false;
  json::object members_;
  std::vector<ItemPointer> items_;
};

struct AnswerDecoder::Parser {
  Parser() : parser(options()) {}
  static json::parse_options options() {
    json::parse_options options;
    options.max_depth = 512;  // as parseJSON reads a whole line
    return options;
  }

  json::basic_parser<Handler> parser;
  std::optional<json::error_code> failure;  // the first fault in the line
};

AnswerDecoder::AnswerDecoder() : parser_(std::make_unique<Parser>()) {}
AnswerDecoder::~AnswerDecoder() = default;

void AnswerDecoder::write(std::string_view bytes) {
  if (parser_->failure) return;  // the rest of a faulty line is only read, not parsed
  json::error_code ec;
  std::size_t taken = parser_->parser.write_some(true, bytes.data(), bytes.size(), ec);
  if (ec) {
    parser_->failure = ec;
  } else if (taken < bytes.size()) {
    json::error_code extra = json::error::extra_data;  // something after the JSON text
    parser_->failure = extra;
  }
}

StreamedAnswer AnswerDecoder::finish() {
  if (!parser_->failure) {
    json::error_code ec;
    parser_->parser.write_some(false, nullptr, 0, ec);
    if (ec) parser_->failure = ec;
  }
  if (parser_->failure) throwNotJSON(parser_->failure->message());
  Handler& handler = parser_->parser.handler();
  if (handler.top() == Handler::Top::scalar) throwNotJSON("no object or array");
  if (handler.top() != Handler::Top::object) throw DaemonError::refused(kAnswerNotAnObject);
  StreamedAnswer answer{handler.takeMembers(), handler.takeItems()};
  answer.members.erase(Protocol::Key::kItems);
  if (const json::string* error = asString(member(answer.members, Protocol::Key::kError))) {
    throw DaemonError::refused(std::string(*error));
  }
  return answer;
}

StreamedAnswer nextStreamedAnswer(DaemonRequest& request) {
  AnswerDecoder decoder;
  request.streamLine([&decoder](std::string_view bytes) { decoder.write(bytes); });
  return decoder.finish();
}

}  // namespace NorvaneFiles
