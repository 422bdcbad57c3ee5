# Turns the status page under web/ into a C++ header at build time: the page's
# HTML with every "@file@" marker replaced by that file's text, as one string
# constant. Run with -DWEB_DIR=<web folder> -DOUT=<header to write>.
file(READ ${WEB_DIR}/status_page.html page)
string(REGEX MATCHALL "@[a-z_]+\\.[a-z]+@" markers "${page}")
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "^@(.*)@$" "\\1" name "${marker}")
  file(READ ${WEB_DIR}/${name} text)
  string(REPLACE "${marker}" "${text}" page "${page}")
endforeach()
set(delimiter "vireo_web")
string(FIND "${page}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the status page holds the raw-string delimiter )${delimiter}\"")
endif()
file(WRITE ${OUT}.tmp "// The status page, made from web/ at build time. Do not edit.
#pragma once

#include <string_view>

namespace vireo::control {

inline constexpr std::string_view kStatusPage = R\"${delimiter}(${page})${delimiter}\";

}  // namespace vireo::control
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
