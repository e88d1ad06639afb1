#pragma once
// Tiny ONNX models written byte by byte (protocol buffers by hand), so the suites need no model
// toolkit: one graph with one node, input `features` [1, 1, 40, 147] float.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace onnx_bytes {

inline void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
inline void key(std::string& out, int field, int wire) { varint(out, (static_cast<std::uint64_t>(field) << 3) | wire); }
inline void num(std::string& out, int field, std::uint64_t v) {
  key(out, field, 0);
  varint(out, v);
}
inline void bytes(std::string& out, int field, const std::string& b) {
  key(out, field, 2);
  varint(out, b.size());
  out += b;
}

inline std::string tensor_type(const std::vector<std::int64_t>& dims, bool with_shape) {
  std::string tensor;
  num(tensor, 1, 1);  // FLOAT
  if (with_shape) {
    std::string shape;
    for (auto d : dims) {
      std::string dim;
      num(dim, 1, static_cast<std::uint64_t>(d));
      bytes(shape, 1, dim);
    }
    bytes(tensor, 2, shape);
  }
  std::string type;
  bytes(type, 1, tensor);
  return type;
}

inline std::string value_info(const std::string& name, const std::vector<std::int64_t>& dims, bool with_shape) {
  std::string v;
  bytes(v, 1, name);
  bytes(v, 2, tensor_type(dims, with_shape));
  return v;
}

// A float tensor for a Constant's `value`.
inline std::string float_tensor(const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
  std::string t;
  for (auto d : dims) num(t, 1, static_cast<std::uint64_t>(d));
  num(t, 2, 1);  // FLOAT
  std::string raw(values.size() * 4, '\0');
  if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  bytes(t, 9, raw);
  return t;
}

struct Node {
  std::string op;
  std::vector<std::string> inputs;
  std::string output;
  std::string attributes;  // encoded AttributeProto entries (field 5 of NodeProto)
};

inline std::string int_attribute(const std::string& name, std::int64_t v) {
  std::string a;
  bytes(a, 1, name);
  num(a, 3, static_cast<std::uint64_t>(v));
  num(a, 20, 2);  // INT
  std::string out;
  bytes(out, 5, a);
  return out;
}
inline std::string tensor_attribute(const std::string& name, const std::string& tensor) {
  std::string a;
  bytes(a, 1, name);
  bytes(a, 5, tensor);
  num(a, 20, 4);  // TENSOR
  std::string out;
  bytes(out, 5, a);
  return out;
}

inline std::string model(const Node& node, const std::string& output_name) {
  std::string n;
  for (auto& i : node.inputs) bytes(n, 1, i);
  bytes(n, 2, node.output);
  bytes(n, 4, node.op);
  n += node.attributes;
  std::string graph;
  bytes(graph, 1, n);
  bytes(graph, 2, "g");
  bytes(graph, 11, value_info("features", {1, 1, 40, 147}, true));
  bytes(graph, 12, value_info(output_name, {}, false));
  std::string m;
  num(m, 1, 8);  // IR version
  bytes(m, 7, graph);
  std::string opset;
  bytes(opset, 1, "");
  num(opset, 2, 13);
  bytes(m, 8, opset);
  return m;
}

// score = mean of every feature.
inline std::string reduce_mean() { return model({"ReduceMean", {"features"}, "score", int_attribute("keepdims", 0)}, "score"); }
// score = the given constant tensor, whatever the input.
inline std::string constant(const std::vector<std::int64_t>& dims, const std::vector<float>& values,
                            const std::string& output = "score") {
  return model({"Constant", {}, output, tensor_attribute("value", float_tensor(dims, values))}, output);
}
// score = the features themselves (5,880 values).
inline std::string identity() { return model({"Identity", {"features"}, "score", ""}, "score"); }

}  // namespace onnx_bytes
