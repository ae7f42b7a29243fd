#pragma once
// The errors of one bridge step, with their fixed texts. A step's error text becomes the
// message of its Failed event.
#include <cstdint>
#include <string>

namespace corvanel::bridge {

// The ways the program can break the tool-call protocol.
enum class ToolBatchErrorKind {
  missing_tool_use_id,
  reused_tool_use_id,
  undeclared_tool,
  unsupported_native_tool,
  invalid_batch,
  intent_mismatch,
  moved_on_while_waiting,
  moved_on_without_admitting,
  refused_before_admission,
  intent_arguments_not_json,
};

struct ToolBatchError {
  ToolBatchErrorKind kind = ToolBatchErrorKind::invalid_batch;
  std::string tool_name;  // undeclared_tool and unsupported_native_tool only
  std::string text() const;
  bool operator==(const ToolBatchError&) const = default;
};

enum class BridgeErrorKind {
  cli_not_found,
  cli_start_failed,
  update_required,
  version_unchecked,
  not_signed_in,
  malformed_stream,
  cli_exited,
  aborted,
  tool_batch_failed,
  cli_failed,
  incomplete_delivery,
  setup_failed,
};

class BridgeError {
 public:
  static BridgeError cli_not_found(std::string path);
  static BridgeError cli_start_failed(std::string detail);
  static BridgeError update_required(std::string found, std::string pinned);
  static BridgeError version_unchecked(std::string detail);
  static BridgeError not_signed_in();
  static BridgeError malformed_stream();
  static BridgeError cli_exited(std::string code);  // the exit code in decimal, or "signal"
  static BridgeError aborted();
  static BridgeError tool_batch_failed(ToolBatchError error);
  static BridgeError cli_failed(std::string text);
  static BridgeError incomplete_delivery(std::uint64_t expected, std::uint64_t arrived);
  static BridgeError setup_failed(std::string detail);

  BridgeErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  BridgeError(BridgeErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  BridgeErrorKind kind_;
  std::string text_;
};

}  // namespace corvanel::bridge
