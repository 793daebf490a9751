// Font-alias resolution: which font name and file the device measures and
// writes for the engine's family text and face number (1 plain, 2 bold,
// 3 italic, 4 bold italic, 5 symbol).
#pragma once

#include <Rcpp.h>

#include <string>

// The "system" and "user" elements of the device's aliases argument, each
// converted with as.list when it is not a list. Missing elements and lists
// without names fail with Rcpp's messages.
Rcpp::List alias_element(Rcpp::List aliases, const char* name);

std::string fontname(const std::string& family, int face, SEXP system_aliases,
                     SEXP user_aliases);
std::string fontfile(const std::string& family, int face, SEXP user_aliases);
std::string find_user_alias(const std::string& family, SEXP aliases, int face,
                            const std::string& field);
std::string find_alias_field(const std::string& family, SEXP family_aliases,
                             const std::string& face, const std::string& field);
