#pragma once
// The documents an earlier reader and a field list's reader are compared on, made from one valid document: the
// document itself, every document one change away and with two members wrong (FieldListChecks.h), every number
// literal of the table (NumberLiterals.h) in place of each integer or real member, and the document with each key
// written twice (CodecTables.h), all as texts.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CodecTables.h"
#include "support/FieldListChecks.h"
#include "support/NumberLiterals.h"

namespace quillet::testing {

// The keys of every number member at any depth of the document, once each.
inline std::vector<std::string> numberKeys(const nlohmann::json& document) {
  std::vector<std::string> keys;
  const std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& value) {
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.value().is_number() && std::find(keys.begin(), keys.end(), it.key()) == keys.end())
          keys.push_back(it.key());
        walk(it.value());
      }
    } else if (value.is_array()) {
      for (const auto& element : value) walk(element);
    }
  };
  walk(document);
  return keys;
}

inline std::vector<std::string> documentVariants(const nlohmann::json& document) {
  std::vector<std::string> out{document.dump()};
  for (const nlohmann::json& changed : oneChangeAway(document)) out.push_back(changed.dump());
  for (const nlohmann::json& changed : twoMembersWrong(document)) out.push_back(changed.dump());
  const std::string text = document.dump();
  for (const std::string& key : numberKeys(document)) {
    for (const NumberLiteral& literal : numberLiterals()) out.push_back(withNumberAt(text, key, literal.text));
  }
  if (document.is_structured()) {
    for (std::string& repeated : repeatedKeyDocuments(text)) out.push_back(std::move(repeated));
  }
  return out;
}

}  // namespace quillet::testing
