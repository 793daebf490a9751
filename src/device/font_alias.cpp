#include "device/font_alias.h"

#include <cstring>

namespace {

// The first element whose name is exactly `name`, or null.
SEXP find_named(SEXP list, const char* name) {
    if (TYPEOF(list) != VECSXP) return nullptr;
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return nullptr;
    R_xlen_t n = Rf_xlength(names);
    for (R_xlen_t i = 0; i < n; ++i) {
        if (std::strcmp(Rf_translateCharUTF8(STRING_ELT(names, i)), name) == 0) {
            return VECTOR_ELT(list, i);
        }
    }
    return nullptr;
}

std::string normalise_family(const std::string& family, int face) {
    if (face == 5) return "symbol";
    if (family.empty()) return "sans";
    return family;
}

// as.list for values that are not lists yet. The value is quoted, so a call
// or symbol given as an alias is converted, never evaluated; R's error text
// is replaced by one that names the conversion.
Rcpp::List as_list(SEXP x) {
    if (TYPEOF(x) == VECSXP) return Rcpp::List(x);
    Rcpp::Shield<SEXP> quoted(Rf_lang2(Rf_install("quote"), x));
    Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("as.list"), quoted));
    int error = 0;
    SEXP result = R_tryEvalSilent(call, R_BaseEnv, &error);
    if (error) throw Rcpp::not_compatible("Could not convert using R function: %s.", "as.list");
    return Rcpp::List(result);
}

const char* face_name(int face) {
    switch (face) {
    case 2: return "bold";
    case 3: return "italic";
    case 4: return "bolditalic";
    case 5: return "symbol";
    default: return "plain";
    }
}

}  // namespace

Rcpp::List alias_element(Rcpp::List aliases, const char* name) {
    return as_list(aliases[name]);
}

std::string find_alias_field(const std::string& /*family*/, SEXP family_aliases,
                             const std::string& face, const std::string& field) {
    SEXP face_value = find_named(family_aliases, face.c_str());
    if (face_value == nullptr) return std::string();
    Rcpp::List face_fields = as_list(face_value);
    SEXP value = find_named(face_fields, field.c_str());
    if (value == nullptr) return std::string();
    return Rcpp::as<std::string>(value);
}

std::string find_user_alias(const std::string& family, SEXP aliases, int face,
                            const std::string& field) {
    SEXP family_value = find_named(aliases, family.c_str());
    if (family_value == nullptr) return std::string();
    Rcpp::List family_aliases = as_list(family_value);
    return find_alias_field(family, family_aliases, face_name(face), field);
}

std::string fontname(const std::string& family, int face, SEXP system_aliases,
                     SEXP user_aliases) {
    std::string name = normalise_family(family, face);
    SEXP system = find_named(system_aliases, name.c_str());
    if (system != nullptr && TYPEOF(system) == STRSXP && Rf_xlength(system) == 1) {
        return Rf_translateCharUTF8(STRING_ELT(system, 0));
    }
    std::string user = find_user_alias(name, user_aliases, face, "name");
    return user.empty() ? name : user;
}

std::string fontfile(const std::string& family, int face, SEXP user_aliases) {
    return find_user_alias(normalise_family(family, face), user_aliases, face, "file");
}
