// Reading and ordering version strings.
#include "tarnwick/update/version.hpp"

#include <charconv>
#include <optional>

namespace update {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only, as the whole text, within a signed 64-bit integer.
std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

VersionParts splitVersion(std::string_view v) {
  v = trimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find('+'));
  VersionParts parts;
  if (const std::size_t hyphen = v.find('-'); hyphen != std::string_view::npos) {
    parts.prerelease = std::string(v.substr(hyphen + 1));
    v = v.substr(0, hyphen);
  }
  // At most three parts: the last keeps any further dots, which then make it no number.
  std::int64_t* const numbers[] = {&parts.major, &parts.minor, &parts.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    const auto value = decimal(v.substr(0, dot));
    if (!value) break;
    *numbers[i] = *value;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const VersionParts x = splitVersion(a);
  const VersionParts y = splitVersion(b);
  if (x.major != y.major) return sign(x.major, y.major);
  if (x.minor != y.minor) return sign(x.minor, y.minor);
  if (x.patch != y.patch) return sign(x.patch, y.patch);
  if (x.prerelease == y.prerelease) return 0;
  if (x.prerelease.empty()) return 1;
  if (y.prerelease.empty()) return -1;
  return x.prerelease < y.prerelease ? -1 : 1;
}

}  // namespace update
