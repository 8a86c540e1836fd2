/*
 * Produces the per-launch call key and the page bridge script that carries it. draw_call_key fills
 * 32 bytes from getrandom and hex-encodes them. bridge_script copies kBridgeSource and splices the
 * key and kBridgeHandlerName into its placeholders. Because the key holds only hex digits, it
 * cannot end the JavaScript string literal it is placed in.
 */
#include "shell/bridge_script.hpp"

#include "core/try.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace pelmor {

namespace {

// Answers arrive as one text: "o" and the result's JSON text, or "e" and the failure's text.
constexpr std::string_view kBridgeSource = R"JS((() => {
  if (window.__shell) return;
  const key = "@KEY@";
  const channel = window.webkit.messageHandlers["@HANDLER@"];
  const post = channel.postMessage.bind(channel);
  // Taken before any page script runs. The key never passes through anything the page can
  // replace (JSON.stringify, a toJSON of its own): it is spliced into the message as text.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();
  let nextListener = 0;

  function invoke(command, args) {
    let message;
    try {
      const argsText = args === undefined ? "{}" : stringify(args);
      message = '{"key":"' + key + '","cmd":' + stringify(String(command)) +
        (argsText === undefined ? "" : ',"args":' + argsText) + "}";
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then((reply) => {
      const text = String(reply);
      if (text.charAt(0) === "o") return parse(text.slice(1));
      throw text.slice(1);
    });
  }

  function listen(event, handler) {
    const name = String(event);
    const id = ++nextListener;
    listeners.set(id, { name, handler });
    return invoke("plugin:event|listen", { event: name, handler: id }).then(
      () => () => {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke("plugin:event|unlisten", { event: name, eventId: id });
      },
      (error) => {
        listeners.delete(id);
        throw error;
      });
  }

  function deliver(event, payloadText) {
    const payload = parse(payloadText);
    for (const { name, handler } of Array.from(listeners.values())) {
      if (name !== event) continue;
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  const shell = {};
  Object.defineProperty(shell, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(shell, "listen", { value: listen, enumerable: true });
  Object.defineProperty(shell, "deliver", { value: deliver });
  Object.freeze(shell);
  Object.defineProperty(window, "__shell", { value: shell, writable: false, configurable: false });
})();
)JS";

// The next search starts after the inserted text. A replacement that contains `from` is therefore
// not replaced again, and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

std::string draw_call_key() {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the loop keeps filling from where it
    // stopped. EINTR retries; any other error ends the process through program_fault.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            program_fault(std::string("cannot draw the call key: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    // High nibble first: byte 0xa7 gives "a7", so 32 bytes give 64 digits.
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (const unsigned char byte : bytes) {
        key.push_back(digits[byte >> 4]);
        key.push_back(digits[byte & 15]);
    }
    return key;
}

std::string bridge_script(std::string_view call_key) {
    std::string script(kBridgeSource);
    // The key is spliced first. It holds no '@', so it cannot form a new "@HANDLER@" for the
    // second pass.
    replace_all(script, "@KEY@", call_key);
    replace_all(script, "@HANDLER@", kBridgeHandlerName);
    return script;
}

} // namespace pelmor
