# KESTO_SANITIZE: OFF, address (ON is the same) or thread. AddressSanitizer and ThreadSanitizer
# cannot share a program, so each gets a build folder of its own (scripts/sanitize).
string(TOLOWER "${KESTO_SANITIZE}" _kesto_sanitize)
if(_kesto_sanitize MATCHES "^(on|true|yes|1|address)$")
  set(KESTO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(_kesto_sanitize STREQUAL "thread")
  set(KESTO_SANITIZER_FLAGS -fsanitize=thread)
elseif(_kesto_sanitize MATCHES "^(off|false|no|0|)$")
  set(KESTO_SANITIZER_FLAGS)
else()
  message(FATAL_ERROR "KESTO_SANITIZE is OFF, ON, address or thread, not '${KESTO_SANITIZE}'")
endif()

if(KESTO_SANITIZER_FLAGS)
  # g++ 12 reports false maybe-uninitialized warnings under the sanitizers.
  add_compile_options(${KESTO_SANITIZER_FLAGS} -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  # The sanitizers' check data holds millions of pointers; packed relative relocations keep each
  # program's start (every test process, every agent a test spawns) from spending seconds in the
  # dynamic loader.
  add_link_options(${KESTO_SANITIZER_FLAGS} -no-pie)
endif()
unset(_kesto_sanitize)
