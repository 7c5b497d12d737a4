// Checks for every value that is spliced into an nft or tc command line.
//
// nft joins its arguments into one text and parses it, so a "MAC" such as
// "aa:bb:cc:dd:ee:ff }; flush set inet quelvano allowed_macs; {" would run
// a second command. Every value from outside passes one of these first and
// is used only in the form they return (re-printed, never the raw text).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::net {

// Six pairs of hex digits joined by ':' (or '-'); returns the lower-case,
// ':'-joined form.
std::optional<std::string> CanonicalMAC(std::string_view mac);

// A dotted IPv4 address; returns it as inet_ntop prints it.
std::optional<std::string> CanonicalIPv4(std::string_view ip);

// An interface name the kernel and nft both accept as a plain word: a letter,
// then letters, digits, '_', '.', '-', 15 characters at most.
bool IsValidIfName(std::string_view name);

// A rule handle as nft prints it: decimal digits only.
bool IsHandle(std::string_view text);

}  // namespace qv::net
