// The PDF module's entry point: the table of the calls the tools library forwards to it.

#include "pdf/engine.hpp"
#include "pdf/module_abi.hpp"

namespace abi = velora_tools::pdf_tools::module_abi;
namespace engine = velora_tools::pdf_tools::engine;

extern "C" __attribute__((visibility("default"))) const abi::Calls* velora_pdf_module() {
  static const abi::Calls calls = [] {
    abi::Calls c;
    c.read_pdf = &engine::read_pdf;
    c.pages_part = &engine::pages_part;
    c.page_texts = &engine::page_texts;
    c.page_texts_or_blank = &engine::page_texts_or_blank;
    c.render_pages = &engine::render_pages;
    c.merge_into = &engine::merge_into;
    c.page_boxes = &engine::page_boxes;
    c.pages_read = &engine::pages_read;
    return c;
  }();
  return &calls;
}
