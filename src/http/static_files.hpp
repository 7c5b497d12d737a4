// File serving for "/admin/" (single-page application), "/static/" and
// "/theme/".
//
// ServeDir is the standard file serving: the path is percent-decoded, then
// cleaned, and always stays inside root (no "..", no symlink-free promise:
// the deployment owns the folders). Content-Type from the extension or a
// sniff of the first bytes; Last-Modified, If-Modified-Since,
// If-Unmodified-Since, If-Range and byte ranges (one or several) are
// honoured; a file's gzip copy beside it ("name.gz", written by the build,
// no older than the file) is sent with "Content-Encoding: gzip" to a client
// whose Accept-Encoding takes gzip, for a request without Range, and every
// answer for such a file carries "Vary: Accept-Encoding". Answers share one
// in-memory copy of each file (Response::slices); overlapping ranges are
// merged and more than a few separate ones answer the whole file. A
// directory answers its index.html or a listing (a directory
// path without the trailing "/" is redirected to it); ".../index.html" is
// redirected to ".../"; a missing file is 404 "404 page not found".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace qv {

// Serves `rel` (the request path with the route prefix removed, escapes
// kept, beginning with "/" or empty) from root.
Response ServeDir(const std::filesystem::path& root, std::string_view rel, const Request& req);
// The same with headers (Cache-Control, ...) that every answer carries.
Response ServeDirWith(const std::filesystem::path& root, std::string_view rel, const Request& req, Headers base);

// The "/static/" or "/theme/" route: cache header by the path's ending
// (".js"/".css": one year immutable, ".svg"/".png"/".jpg": 30 days, else
// default_age), then prefix removal, then ServeDir.
Handler CachedDirHandler(std::filesystem::path root, std::string prefix, int default_age);

// The "/admin/" route over dist: real files are served (".js"/".css" with
// the immutable header), any other path answers dist/index.html with
// "Cache-Control: no-cache".
Handler SpaHandler(std::filesystem::path dist, std::string prefix = "/admin/");

// Content type for a file name by its extension ("" when unknown).
std::string MimeByExtension(std::string_view name);

// True when an Accept-Encoding header takes gzip: "gzip" (or "x-gzip"), or
// "*" when gzip is not named, with a weight above zero ("gzip;q=0" refuses).
bool AcceptsGzip(std::string_view header);

}  // namespace qv
