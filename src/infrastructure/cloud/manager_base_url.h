#pragma once

#include <string>
#include <string_view>

namespace nuvari {

// The base of every management-server address: the manager URL without trailing '/' and without a
// trailing /t/{code} path. Never fails: text that is no URL loses only its trailing slashes.
std::string manager_base_url(std::string_view manager_url);

}  // namespace nuvari
