// The conversion module's entry point: the table of the in-process steps the conversion runner
// forwards to it (module_abi.hpp).

#include "module_abi.hpp"

namespace abi = velora_lib::convert_file::module_abi;
namespace cf = velora_lib::convert_file;

extern "C" __attribute__((visibility("default"))) const abi::Calls* velora_convert_module() {
  static const abi::Calls calls = [] {
    abi::Calls c;
    c.pictures_to_pdf = &cf::pictures_to_pdf;
    return c;
  }();
  return &calls;
}
