// Request-body parsers for HTML forms: application/x-www-form-urlencoded and
// multipart/form-data (the theme uploads and restore use the latter).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"
#include "http/http.hpp"

namespace qv {

// name=value pairs in order; "+" is a blank, %XX decoded. Malformed escapes
// are an error ("invalid URL escape \"%zz\"").
using FormValues = std::vector<std::pair<std::string, std::string>>;
Result<FormValues> ParseURLEncoded(std::string_view text);
// First value of name or "".
std::string FormValue(const FormValues& v, std::string_view name);

struct MultipartPart {
  std::string name;          // form field name (Content-Disposition name=)
  std::string filename;      // "" for plain fields
  std::string content_type;  // "" when absent
  std::string data;
};

// The boundary parameter of a multipart/form-data Content-Type, or an error.
Result<std::string> MultipartBoundary(std::string_view content_type);
// Every part of the body. Errors on a missing final boundary, a part without
// headers end, or more than max_parts parts.
Result<std::vector<MultipartPart>> ParseMultipart(std::string_view body, std::string_view boundary,
                                                  size_t max_parts = 64);
// ParseMultipart on the request (checks its Content-Type and body limit).
Result<std::vector<MultipartPart>> ParseMultipartRequest(const Request& req, size_t max_parts = 64);

// Where one part of a multipart body kept in a file lies (an upload taken
// as Request::body_file): its data's offset and length in the file, and its
// file name ("" for a plain field).
struct FilePartSpan {
  uint64_t offset = 0, length = 0;
  std::string filename;
};
// The part `name` of the multipart body in the file at path (a part with a
// file name before one without, else the first). The file is scanned in
// blocks, never read whole. Errors: kInvalid when the body is not a
// readable form (no delimiter, no closing delimiter, more than max_parts
// parts), kNotFound when the form has no such part, kError when the file
// cannot be read.
Result<FilePartSpan> FindFilePart(const std::string& path, std::string_view boundary, std::string_view name,
                                  size_t max_parts = 64);

}  // namespace qv
