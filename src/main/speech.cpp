// Speech through "spd-say". The commands run on the main thread, one at a time.
#include "main/speech.h"

#include "main/commands.h"
#include "main/process.h"
#include "main/speech_rules.h"

namespace velto {

std::optional<std::string> find_speech_engine() {
  auto probe = run_and_wait({.argv = {"which", "spd-say"}, .out = Stdio::Null, .err = Stdio::Null});
  if (!probe || probe->status != 0) return std::nullopt;
  return "spd-say";
}

namespace {
// Waits for the command to finish, so that in tts_speak the cancel cannot overtake the new text. A
// failure is ignored.
void cancel_speech(const std::string& engine) {
  (void)run_and_wait({.argv = {engine, "-C"}});
}
}  // namespace

void tts_available(weft::Invoke& call) {
  // Main thread only, so the cache needs no lock.
  static std::optional<bool> available;
  // The answer is kept until the process ends, whereas tts_speak looks the program up each time
  // and may find one installed since.
  if (!available) available = find_speech_engine().has_value();
  call.reply.ok(*available ? "true" : "false");
}

void tts_speak(weft::Invoke& call) {
  auto text = weft::arg_text(call, "text");
  if (!text) return call.reply.err(text.error());
  auto lang = weft::arg_opt_text(call, "lang");
  if (!lang) return call.reply.err(lang.error());
  auto rate = weft::arg_opt_f64(call, "rate");
  if (!rate) return call.reply.err(rate.error());

  auto engine = find_speech_engine();
  if (!engine) return call.reply.err("no tts backend");
  std::string cut = cut_speech_text(*text);
  // The cut text is tested, so 400 spaces followed by words count as blank. Returning before the
  // cancel lets speech already under way go on.
  if (is_blank(cut)) return call.reply.ok("null");
  cancel_speech(*engine);

  ProcessSpec spec{.argv = {*engine}, .out = Stdio::Null, .err = Stdio::Null};
  for (auto& arg : speak_arguments(cut, speech_rate(*rate), *lang)) spec.argv.push_back(std::move(arg));
  // Does not wait for the speech: the reply says that the program was started, not that the text
  // was spoken.
  if (auto started = spawn_detached(spec); !started) return call.reply.err(started.error());
  call.reply.ok("null");
}

void tts_stop(weft::Invoke& call) {
  if (auto engine = find_speech_engine()) cancel_speech(*engine);
  call.reply.ok("null");
}

}  // namespace velto
