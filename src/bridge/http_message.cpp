/*
 * Builds the bridge's HTTP replies and splits the bytes of one read into a Request. parse_request
 * keeps a lossy UTF-8 copy in request.text and points line, headers and body into it as views,
 * which header_values and request_path then read. Those views are valid only while that text stays
 * unchanged and in place. Every reply built here closes the connection and carries the
 * cross-origin lines that name the website origin from the build setting.
 */
#include "bridge/http_message.hpp"

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/utf8.hpp"

namespace tarrow::bridge {
namespace {

std::string cross_origin_lines() {
  // The private-network line is part of what lets a public https page's request reach the loopback
  // bridge; the same lines go into every reply built in this file.
  return fmt::format(
      "Access-Control-Allow-Origin: {}\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\n"
      "Access-Control-Allow-Private-Network: true\r\n",
      kWebsiteOrigin);
}

std::string body_reply(std::string_view content_type, std::string_view body) {
  // Content-Length is body.size() in bytes, so a UTF-8 body such as "é" (two bytes) is sent with
  // length 2.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nConnection: close\r\n{}Vary: Origin\r\nContent-Length: "
      "{}\r\n\r\n{}",
      content_type, cross_origin_lines(), body.size(), body);
}

// ASCII only: bytes outside A to Z, UTF-8 lead and continuation bytes included, are left as they
// are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only spaces and tabs are trimmed; a trailing CR has already been taken off by without_cr.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string preflight_reply() {
  return fmt::format(
      "HTTP/1.1 204 No Content\r\nConnection: close\r\n{}Access-Control-Max-Age: 600\r\nVary: Origin\r\n"
      "Content-Length: 0\r\n\r\n",
      cross_origin_lines());
}

std::string refusal_reply() {
  return fmt::format(
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n{}Vary: Origin\r\nContent-Length: 0\r\n\r\n",
      cross_origin_lines());
}

std::string json_reply(std::string_view body) { return body_reply("application/json", body); }
std::string text_reply(std::string_view body) { return body_reply("text/plain; charset=utf-8", body); }

// Texts of different lengths fail at once, so "Content-Type" matches "content-type" but
// "Content-Type " with a trailing blank never does.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

void parse_request(std::string_view bytes, Request& request) {
  // The views set below all point into request.text, so it has to be assigned before them.
  request.text = utf8_lossy(bytes);
  const std::string_view text = request.text;

  const std::size_t first_lf = text.find('\n');
  // With no LF at all, the whole text becomes the request line and headers and body are not
  // touched.
  request.line = first_lf == std::string_view::npos ? text : without_cr(text.substr(0, first_lf));
  if (first_lf != std::string_view::npos) {
    std::string_view rest = text.substr(first_lf + 1);
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      // substr(0, npos) takes the rest, so a last line without LF still counts as a header.
      const std::string_view line = without_cr(rest.substr(0, lf));
      // The first empty line ends the headers: "GET / HTTP/1.1\r\nHost: x\r\n\r\n{}" yields the
      // single header "Host: x".
      if (line.empty()) break;
      request.headers.push_back(line);
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }

  // The body is found separately, by CR LF CR LF only, so a request whose blank line is a bare LF
  // LF gets its headers but no body set.
  const std::size_t blank = text.find("\r\n\r\n");
  if (blank != std::string_view::npos) request.body = text.substr(blank + 4);
}

std::vector<std::string_view> header_values(const Request& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const std::string_view line : request.headers) {
    // Lines without a colon are skipped. The name is the text before the first colon, untrimmed,
    // so "Host :" does not match "Host".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(line.substr(0, colon), name)) values.push_back(trim_blanks(line.substr(colon + 1)));
  }
  return values;
}

// For "GET /status HTTP/1.1" the method ends at the first space and the result is "/status"; a
// line with one word, or with only whitespace after the method, gives an empty view.
std::string_view request_path(std::string_view line) {
  constexpr std::string_view kWhitespace = " \t\v\f\r";
  const std::size_t method_end = line.find_first_of(kWhitespace);
  if (method_end == std::string_view::npos) return {};
  const std::size_t start = line.find_first_not_of(kWhitespace, method_end);
  if (start == std::string_view::npos) return {};
  const std::size_t end = line.find_first_of(kWhitespace, start);
  // When no whitespace follows the path, it runs to the end of the line.
  return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace tarrow::bridge
