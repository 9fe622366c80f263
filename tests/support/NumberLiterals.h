#pragma once
// The one table of number literals that every codec's integer fields are tested with. Each literal states once
// what it denotes: a whole number (its exact sign and magnitude), a fraction, or a whole number beyond every
// 64-bit integer. What a field of type T must do with it follows from that alone: take exactly the whole number
// when it fits T, refuse it otherwise ("Number does not fit."), and refuse every fraction.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillet::testing {

struct NumberLiteral {
  // fractionBeyondDouble: a fraction whose nearest double is a whole number (refused as not fitting: the
  // document holds only that double)
  enum class Denotes { whole, fraction, fractionBeyondDouble, beyond64Bits };
  const char* text;
  Denotes denotes;
  bool negative = false;         // of a whole number
  std::uint64_t magnitude = 0;   // of a whole number
};

inline const std::vector<NumberLiteral>& numberLiterals() {
  using D = NumberLiteral::Denotes;
  constexpr std::uint64_t i16 = 32767, i32 = 2147483647, i64 = 9223372036854775807ULL, u64 = UINT64_MAX;
  constexpr std::uint64_t p53 = 9007199254740992ULL;
  static const std::vector<NumberLiteral> table = {
      {"0", D::whole, false, 0},
      {"-0", D::whole, true, 0},
      {"0.0", D::whole, false, 0},
      {"-0.0", D::whole, true, 0},
      {"0e7", D::whole, false, 0},
      {"3.0", D::whole, false, 3},
      {"1e2", D::whole, false, 100},
      {"1E+2", D::whole, false, 100},
      {"2500e-2", D::whole, false, 25},
      {"-1", D::whole, true, 1},
      // int16 and uint16
      {"32767", D::whole, false, i16},
      {"32767.0", D::whole, false, i16},
      {"3.2767e4", D::whole, false, i16},
      {"-32768", D::whole, true, i16 + 1},
      {"-3.2768e4", D::whole, true, i16 + 1},
      {"32768", D::whole, false, i16 + 1},
      {"-32769", D::whole, true, i16 + 2},
      {"65535", D::whole, false, 65535},
      {"65535.0", D::whole, false, 65535},
      {"65536", D::whole, false, 65536},
      {"6.5536e4", D::whole, false, 65536},
      // int32 and uint32
      {"2147483647", D::whole, false, i32},
      {"2147483647.0", D::whole, false, i32},
      {"2.147483647e9", D::whole, false, i32},
      {"-2147483648", D::whole, true, i32 + 1},
      {"-2147483648.0", D::whole, true, i32 + 1},
      {"2147483648", D::whole, false, i32 + 1},
      {"-2147483649", D::whole, true, i32 + 2},
      {"-2.147483649e9", D::whole, true, i32 + 2},
      {"4294967295", D::whole, false, 4294967295ULL},
      {"4294967296", D::whole, false, 4294967296ULL},
      {"4.294967296e9", D::whole, false, 4294967296ULL},
      // ±2^53 and ±(2^53 + 1): the second is no double
      {"9007199254740992", D::whole, false, p53},
      {"-9007199254740992", D::whole, true, p53},
      {"9007199254740993", D::whole, false, p53 + 1},
      {"-9007199254740993", D::whole, true, p53 + 1},
      {"9007199254740993.0", D::whole, false, p53 + 1},
      {"-9007199254740993.0", D::whole, true, p53 + 1},
      {"9.007199254740993e15", D::whole, false, p53 + 1},
      // int64
      {"9223372036854775807", D::whole, false, i64},
      {"9223372036854775807.0", D::whole, false, i64},
      {"9.223372036854775807e18", D::whole, false, i64},
      {"9.2233720368547758e18", D::whole, false, 9223372036854775800ULL},
      {"-9223372036854775808", D::whole, true, i64 + 1},
      {"-9223372036854775808.0", D::whole, true, i64 + 1},
      {"-9.223372036854775808e18", D::whole, true, i64 + 1},
      {"9223372036854775808", D::whole, false, i64 + 1},
      {"9223372036854775808.0", D::whole, false, i64 + 1},
      {"-9223372036854775809", D::beyond64Bits},
      {"-9223372036854775809.0", D::beyond64Bits},
      {"-9.223372036854775809e18", D::beyond64Bits},
      // uint64
      {"18446744073709551615", D::whole, false, u64},
      {"18446744073709551615.0", D::whole, false, u64},
      {"1.8446744073709551615e19", D::whole, false, u64},
      {"18446744073709551616", D::beyond64Bits},
      {"18446744073709551616.0", D::beyond64Bits},
      {"1.8446744073709551616e19", D::beyond64Bits},
      {"-18446744073709551615", D::beyond64Bits},
      // beyond every range
      {"1e20", D::beyond64Bits},
      {"-1e20", D::beyond64Bits},
      {"1e300", D::beyond64Bits},
      {"123456789012345678901234567890", D::beyond64Bits},
      // fractions, also those a double rounds to a whole number
      {"0.5", D::fraction},
      {"-1.5", D::fraction},
      {"3.25", D::fraction},
      {"1e-1", D::fraction},
      {"2.5e0", D::fraction},
      {"9007199254740993.5", D::fractionBeyondDouble},
      {"0.99999999999999999999", D::fractionBeyondDouble},
      {"1.0000000000000000001", D::fractionBeyondDouble},
      {"1e-400", D::fractionBeyondDouble},
      {"-1e-400", D::fractionBeyondDouble},
  };
  return table;
}

// What a field of type T reads from the literal: the exact whole number when it fits T, nothing otherwise.
template <class T>
std::optional<T> expectedInteger(const NumberLiteral& literal) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
  if (literal.denotes != NumberLiteral::Denotes::whole) return std::nullopt;
  if (literal.magnitude == 0) return T{0};
  if (!literal.negative) {
    if (literal.magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(literal.magnitude);
  }
  if constexpr (std::is_unsigned_v<T>) {
    return std::nullopt;
  } else {
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
    if (literal.magnitude > limit) return std::nullopt;
    if (literal.magnitude == limit) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<std::int64_t>(literal.magnitude));
  }
}

// The refusal's description a record reader gives for the literal in a field of type T.
inline const char* expectedRefusal(const NumberLiteral& literal) {
  return literal.denotes == NumberLiteral::Denotes::fraction ? "Number is not an integer." : "Number does not fit.";
}

// The document with the number after the first "key": replaced by the literal's text (of a list of numbers, its
// first element).
inline std::string withNumberAt(const std::string& document, const std::string& key, const char* literal) {
  const std::string marker = "\"" + key + "\":";
  const std::size_t at = document.find(marker);
  if (at == std::string::npos) return "no key " + key + " in " + document;
  std::size_t start = at + marker.size();
  while (start < document.size() && (document[start] == ' ' || document[start] == '[')) ++start;
  std::size_t end = start;
  while (end < document.size() && std::string_view("-+.eE0123456789").find(document[end]) != std::string_view::npos) ++end;
  return document.substr(0, start) + literal + document.substr(end);
}

// Runs every literal of the table as the integer field `key` (of type T) of a codec's valid document, through
// `read` (the codec's public decoder: the field's value, or nothing when the document is refused), and
// returns the literals whose outcome is not the table's, as a text (empty when all are).
// `valid` is the codec's own rule for a value that was read (a schema version that must be 1, a count of at
// least 1): a value it refuses is expected to be refused too.
template <class T, class Read, class Valid>
std::string numberRuleFailures(const std::string& document, const std::string& key, Read&& read, Valid&& valid) {
  std::string failures;
  for (const NumberLiteral& literal : numberLiterals()) {
    std::optional<T> expected = expectedInteger<T>(literal);
    if (expected && !valid(*expected)) expected.reset();
    const std::optional<T> got = read(withNumberAt(document, key, literal.text));
    if (got != expected) {
      failures += std::string(key) + "=" + literal.text + ": expected " +
                  (expected ? std::to_string(*expected) : std::string("refusal")) + ", got " +
                  (got ? std::to_string(*got) : std::string("refusal")) + "\n";
    }
  }
  return failures;
}

template <class T, class Read>
std::string numberRuleFailures(const std::string& document, const std::string& key, Read&& read) {
  return numberRuleFailures<T>(document, key, std::forward<Read>(read), [](T) { return true; });
}

}  // namespace quillet::testing
