// size_parse.cpp: parsing of memory sizes (see size_parse.h).
#include "size_parse.h"

#include <cctype>

namespace qor::zvo::engine {

bool ParseSize(const std::string& text, uint64_t* bytes, std::string* why) {
  size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos == text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) {
    *why = "size '" + text + "' does not start with a number";
    return false;
  }
  uint64_t number = 0;
  for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
    const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
    if (number > (UINT64_MAX - digit) / 10) {
      *why = "size '" + text + "' is too large";
      return false;
    }
    number = number * 10 + digit;
  }
  while (pos < text.size() && text[pos] == ' ') ++pos;
  std::string unit;
  for (; pos < text.size() && text[pos] != ' '; ++pos) {
    unit += static_cast<char>(std::toupper(static_cast<unsigned char>(text[pos])));
  }
  while (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos != text.size()) {
    *why = "size '" + text + "' has text after its unit";
    return false;
  }
  unsigned shift = 0;
  if (unit.empty() || unit == "B") {
    shift = 0;
  } else if (unit == "K" || unit == "KB") {
    shift = 10;
  } else if (unit == "M" || unit == "MB") {
    shift = 20;
  } else if (unit == "G" || unit == "GB") {
    shift = 30;
  } else if (unit == "T" || unit == "TB") {
    shift = 40;
  } else {
    *why = "size '" + text + "' has an unknown unit '" + unit + "'";
    return false;
  }
  if (shift != 0 && number > (UINT64_MAX >> shift)) {
    *why = "size '" + text + "' is too large";
    return false;
  }
  *bytes = number << shift;
  return true;
}

}  // namespace qor::zvo::engine
