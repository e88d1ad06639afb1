// The routing table of the tool router: one line per module, in the order the router asks them.
// A module that is not in this build has no line; its names then answer "Неизвестный tool: {}"
// (never another module's answer: the browser family and read_pdf with OCR stop at their stage).
//
// To add a module: include its header and add one line in its place below, with the stage, the
// names it takes (`names({...})` or its own predicate with `named_by`) and a run function that
// hands the module's answer to the matching helper of `wrap` (tool_router.hpp). Managed states
// are fetched inside the run function, so only modules of this build fetch them.
//
//   {"desktop.clipboard", Stage::Shell, names({"clipboard_read"}),
//    [](const ToolCall&) { return wrap::data(desktop_tools::clipboard_read()); }},

#include "velora_lib/tool_router.hpp"

namespace velora_lib::tool_router {

std::vector<Module> built_in_modules() {
  return {
      // -- stage Browser, in order: the user's browser (when both of its states are managed and it
      //    takes the session), the in-app browser (mode "builtin"), the browser worker.
      //    Not in this build yet.
      // -- stage Ocr: read_pdf with "ocr" true (vision::read_pdf_ocr, wrap::images). Not in this build yet.
      // -- stage Shell, A (exact names): open_url; open_file, open_folder; print_file; web_search;
      //    video_setup; video_status; video_render (wrap::video_render); video_project; video_preview
      //    (wrap::video_preview); look_at_image, look_at_screen (wrap::images); clipboard_read;
      //    installed_apps (wrap::data_only); connect_browser (kBridgeUnavailableText without the
      //    bridge); clipboard_write; default_app_for; get_running_apps (wrap::data_only);
      //    open_application. Not in this build yet.
      // -- B: live Excel (excel_app::handles, wrap::with_artifact). Not in this build yet.
      // -- C: word_* (wrap::with_artifact); convert_file (wrap::converted_files); install_program;
      //    convert_document (wrap::converted_document). Not in this build yet.
      // -- D: mail (mail_tools::handles, wrap::rejecting). Not in this build yet.
      // -- E: UI automation (ui_automation::handles). Not in this build yet.
      // -- F: computer control (computer::handles, wrap::optional_image). Not in this build yet.
  };
}

}  // namespace velora_lib::tool_router
