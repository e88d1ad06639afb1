// The conversion tools' lines of the routing table (see tool_modules.cpp, where they stand after
// live Word). A file of their own so that the conversion runner beside velora-tool routes them
// with exactly these lines, without the shell's other modules and the libraries those bring.

#include "velora_lib/convert.hpp"
#include "velora_lib/convert_file.hpp"
#include "velora_lib/programs.hpp"
#include "velora_lib/tool_router.hpp"

namespace velora_lib::tool_router {

std::vector<Module> conversion_modules() {
  return {
      {"convert.convert_file", Stage::Shell, names({"convert_file"}),
       [](const ToolCall& c) {
         // Its sources are opened and its folders made through the folders the guard checked.
         velora_tools::workspace::ConfinedScope confined(c.held);
         auto outcome = convert_file::convert_file(c.args(), c.guard);
         if (!outcome) return wrap::converted_files(std::unexpected(outcome.error()));
         return wrap::converted_files(std::make_pair(std::move(outcome->paths), std::move(outcome->data)));
       }},
      {"convert.install_program", Stage::Shell, names({"install_program"}),
       [](const ToolCall& c) { return wrap::data(programs::install_program(c.args(), c.guard)); }},
      {"convert.convert_document", Stage::Shell, names({"convert_document"}),
       [](const ToolCall& c) {
         auto done = convert::convert_document(c.args(), c.guard);
         if (!done) return wrap::converted_document(std::unexpected(done.error()));
         return wrap::converted_document(
             wrap::ConvertedDocument{std::move(done->path), std::move(done->backup_id), std::move(done->data)});
       }},
  };
}

}  // namespace velora_lib::tool_router
