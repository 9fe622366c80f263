#pragma once
// The two tables every codec's public decoder is run with, each expected outcome stated once for the whole table:
//
// - the number literals (NumberLiterals.h) as an integer field of the codec's valid document: the field takes
//   exactly the whole number its literal denotes when it fits the field's type (and the codec's own rule for the
//   field, where it has one), and the document is refused otherwise;
// - the duplicate keys: the document with one key repeated in one object, for every key of every object of the
//   document, the repetition holding the same value or null: every such document is refused.
//
// A codec takes part through one row per integer field: its name, a valid document's compact text, the field's
// key and its public decoder reading the field (nothing when it refuses the document).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/NumberLiterals.h"

namespace quillet::testing {

// The document's text with the member `key` of the object `target` written twice, the second time holding
// `second`. Members are written in the document value's (byte) order.
inline std::string textWithRepeatedKey(const nlohmann::json& value, const nlohmann::json* target,
                                       const std::string& key, const nlohmann::json& second) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ",";
      first = false;
      out += nlohmann::json(it.key()).dump() + ":" + textWithRepeatedKey(it.value(), target, key, second);
      if (&value == target && it.key() == key) out += "," + nlohmann::json(it.key()).dump() + ":" + second.dump();
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ",";
      out += textWithRepeatedKey(value[i], target, key, second);
    }
    return out + "]";
  }
  return value.dump();
}

// Every document of the duplicate-key table made from a valid document.
inline std::vector<std::string> repeatedKeyDocuments(const std::string& document) {
  const nlohmann::json parsed = nlohmann::json::parse(document);
  std::vector<std::string> out;
  const std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& value) {
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        out.push_back(textWithRepeatedKey(parsed, &value, it.key(), it.value()));
        out.push_back(textWithRepeatedKey(parsed, &value, it.key(), nullptr));
      }
    }
    if (value.is_structured()) {
      for (const auto& element : value) walk(element);
    }
  };
  walk(parsed);
  return out;
}

class CodecField {
 public:
  // `read` is the codec's public decoder reading the field from a document's text, nothing when it refuses the
  // document; `valid` the codec's own rule for the field's value, where it has one.
  template <class T>
  static CodecField integer(std::string codec, std::string document, std::string key,
                            std::function<std::optional<T>(const std::string&)> read,
                            std::function<bool(T)> valid = [](T) { return true; }) {
    CodecField field;
    field.name_ = codec + " " + key;
    field.accepted_ = [read, document] { return read(document).has_value(); };
    field.numberFailures_ = [read, valid, document, key] {
      return numberRuleFailures<T>(document, key, read, valid);
    };
    field.repeatedKeyFailures_ = [read, document] {
      std::string failures;
      for (const std::string& repeated : repeatedKeyDocuments(document)) {
        if (read(repeated).has_value()) failures += "taken: " + repeated + "\n";
      }
      return failures;
    };
    return field;
  }

  // A codec whose document holds no integer field that the number table can stand in (or only fields of a
  // fixed value): only the duplicate-key table, `accepts` telling whether its public decoder takes a document.
  static CodecField document(std::string codec, std::string document, std::function<bool(const std::string&)> accepts) {
    CodecField field;
    field.name_ = std::move(codec);
    field.accepted_ = [accepts, document] { return accepts(document); };
    field.numberFailures_ = [] { return std::string(); };
    field.repeatedKeyFailures_ = [accepts, document] {
      std::string failures;
      for (const std::string& repeated : repeatedKeyDocuments(document)) {
        if (accepts(repeated)) failures += "taken: " + repeated + "\n";
      }
      return failures;
    };
    return field;
  }

  const std::string& name() const { return name_; }
  bool acceptsItsDocument() const { return accepted_(); }
  std::string numberTableFailures() const { return numberFailures_(); }
  std::string repeatedKeyTableFailures() const { return repeatedKeyFailures_(); }

 private:
  std::string name_;
  std::function<bool()> accepted_;
  std::function<std::string()> numberFailures_;
  std::function<std::string()> repeatedKeyFailures_;
};

// A decoder that throws on a refusal, as a reader of the field that gives nothing then.
template <class T, class Decode>
std::function<std::optional<T>(const std::string&)> refusalAsNothing(Decode decode) {
  return [decode](const std::string& text) -> std::optional<T> {
    try {
      return static_cast<T>(decode(text));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

// Runs both tables over every row: each row's own document is taken (else its tables could not fail), and no
// outcome differs from the tables'.
inline void runCodecTables(const std::vector<CodecField>& rows) {
  for (const CodecField& row : rows) {
    SCOPED_TRACE(row.name());
    ASSERT_TRUE(row.acceptsItsDocument());
    EXPECT_EQ(row.numberTableFailures(), "");
    EXPECT_EQ(row.repeatedKeyTableFailures(), "");
  }
}

}  // namespace quillet::testing
