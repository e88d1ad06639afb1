#include "velora_tools/gateway.hpp"

namespace velora_tools::gateway {

nlohmann::ordered_json SearchRequest::into_body() && {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["query"] = std::move(query);
  body["count"] = count;
  if (task_id) body["task_id"] = std::move(*task_id);
  if (call_id) body["call_id"] = std::move(*call_id);
  return body;
}

nlohmann::ordered_json VisionRequest::into_body() && {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["task_id"] = std::move(task_id);
  body["call_id"] = std::move(call_id);
  body["question"] = std::move(question);
  body["image_base64"] = std::move(image_base64);
  body["image_mime"] = std::move(image_mime);
  body["image_width"] = image_width;
  body["image_height"] = image_height;
  if (mode) body["mode"] = std::move(*mode);
  if (detail) body["detail"] = std::move(*detail);
  if (max_tokens) body["max_tokens"] = *max_tokens;
  return body;
}

}  // namespace velora_tools::gateway
