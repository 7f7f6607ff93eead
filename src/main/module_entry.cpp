#include "main/module_entry.h"

#include "platform/linux/module_loader.h"

namespace nuvari {

Result<int> run_module_entry(std::string_view file_name, const char* symbol, const Arguments& arguments) {
  auto entry = load_module_symbol(file_name, symbol);
  if (!entry) return fail(entry.error());
  // The entry may keep or change argv as a C program's main would: it gets copies.
  std::vector<std::string> copies(arguments);
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  using Entry = int (*)(int, char**);
  return reinterpret_cast<Entry>(*entry)(static_cast<int>(copies.size()), argv.data());
}

}  // namespace nuvari
