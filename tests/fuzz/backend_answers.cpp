// What the backend answers on rpc.sock, as the system reads it: the result
// of an rpc_call answer, and the head of an attachment answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/rpc_client.hpp"
#include "routes/backend_proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  (void)olve::backend::rpc_result_of(answer);
  auto head = answer.substr(0, answer.find("\r\n\r\n"));
  auto resp = olve::routes::attachment_answer_head(head);
  if (resp.status < 100 || resp.status > 999) __builtin_trap();
  return 0;
}
