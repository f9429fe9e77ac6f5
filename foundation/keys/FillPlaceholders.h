#pragma once
// Filling "%@" templates of the key table without printf.
//
// Each "%@" of the template, left to right, is replaced by the next argument,
// inserted verbatim (an argument is never scanned for placeholders). A "%@"
// left over when the arguments run out stays in the result as "%@", so the
// caller can fill it later. Every other character, "%" included ("%s", "%n",
// "%%", a lone "%"), is copied unchanged: a value or an argument holding a
// stray conversion can neither crash the program nor read past its arguments.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tarsel {

std::string fillPlaceholders(std::string_view tmpl, std::span<const std::string_view> args);
std::string fillPlaceholders(std::string_view tmpl, std::initializer_list<std::string_view> args);

// Number of "%@" placeholders in a template.
std::size_t countPlaceholders(std::string_view tmpl);

}  // namespace tarsel
