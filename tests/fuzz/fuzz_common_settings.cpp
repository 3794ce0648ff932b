// Arbitrary text read as the common settings file: parsing and validation must either fail with a
// validation error or give settings whose normalised form survives writing and reading back.
#include "common_settings.h"
#include "settings_error.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto json = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  CommonSettings s;
  try {
    s = CommonSettings::from_dict(json);
  } catch (const SettingsError&) {
    return 0;
  }
  const CommonSettings n = s.normalized();
  if (!(n.normalized() == n)) std::abort();
  const std::string text = n.to_dict().dump(2, ' ', false);
  const CommonSettings back = CommonSettings::from_dict(nlohmann::ordered_json::parse(text)).normalized();
  if (!(back == n)) std::abort();
  return 0;
}
