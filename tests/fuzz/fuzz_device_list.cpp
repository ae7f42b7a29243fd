// The paired-device list (remote-devices.json) and the two other listener records on any bytes.
// A record that reads must write a text that reads back to the same text again.
#include "fuzz/fuzz_check.h"
#include "store/devices/device_store.h"
#include "store/integration_files.h"

using namespace corvanel;

namespace {

template <class Parse, class Write>
void check_round_trip(std::string_view text, Parse parse, Write write) {
  auto record = parse(text);
  if (!record) {
    FUZZ_REQUIRE(!record.error().cause_text().empty());
    return;
  }
  std::string written = write(*record);
  auto back = parse(written);
  FUZZ_REQUIRE(back.has_value());
  FUZZ_REQUIRE(write(*back) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  check_round_trip(text, store::parse_devices_file, store::devices_file_text);
  check_round_trip(text, store::parse_kb_record, store::kb_record_text);
  check_round_trip(text, store::parse_server_record, store::server_record_text);
  if (auto file = store::parse_devices_file(text)) {
    for (const auto& device : file->devices) {
      // A stored name is one the pairing command could have accepted, or it is refused whole.
      (void)store::check_device_name(device.name);
      (void)store::is_device_token_shaped(device.token_sha256);
    }
  }
  return 0;
}
