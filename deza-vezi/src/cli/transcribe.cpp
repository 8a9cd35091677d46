/*
 * Declares the `transcribe` sub-commands and reads the chosen one back into a TranscribeCmd. on,
 * off and jobs take no arguments and return their record directly. submit, status and bench read
 * their arguments by the names declared in add_commands and pass the record through r.finish.
 */
#include "cli/transcribe.hpp"

namespace deza_vezi {

using cli::Kind;

// Returns the group with six sub-commands added; the caller must keep the returned node.
cli::Node TranscribeCmd::add_commands(cli::Node group) {
  group.command(cli::Node("on", "Turn transcription on (serve STT when the model is downloaded)"));
  group.command(cli::Node("off", "Turn transcription off (stop serving STT; keeps the model + queue)"));
  // file is a required positional; speakers is an optional 32-bit integer, absent when not given,
  // while the three flags default to false.
  group.command(
      cli::Node("submit", "Submit an audio file for transcription; prints a job id")
          .arg(cli::positional("file", Kind::text, "Path to an audio file (wav/mp3/m4a/flac/ogg)").make_required())
          .arg(cli::flag("wait", "Wait for completion and print the result"))
          .arg(cli::flag("json", "With --wait, output verbose_json instead of plain text"))
          .arg(cli::flag("diarize",
                         "Label speakers (needs a diarization model — `model download nemotron-diarization`)"))
          .arg(cli::option("speakers", Kind::optional_i32,
                           "Announce the speaker count (implies --diarize); omit to auto-detect. Past 8, pyannote "
                           "(`speaker-diarization`) diarizes when downloaded")));
  // job_id is a required positional; this json flag belongs to status alone, separate from
  // submit's.
  group.command(cli::Node("status", "Show a job's status (and its result when completed)")
                    .arg(cli::positional("job_id", Kind::text).make_required())
                    .arg(cli::flag("json", "Output verbose_json instead of plain text")));
  group.command(cli::Node("jobs", "List transcription jobs (the queue + history)"));
  // provider is declared with defaults_to("cpu"), so it is read with r.text into a plain string
  // and becomes cpu when omitted. models, diarizer, threads and language stay empty when omitted.
  group.command(
      cli::Node("bench", "Benchmark models on a dir of `<name>.<audio>` + `<name>.txt` (reference) pairs")
          .arg(cli::positional("dir", Kind::text, "Directory holding audio + reference-transcript pairs").make_required())
          .arg(cli::option("models", Kind::optional_text, "Comma-separated model ids to test (default: all downloaded)"))
          .arg(cli::option("provider", Kind::text, "Execution provider: cpu (default), coreml, cuda").defaults_to("cpu"))
          .arg(cli::flag("diarize",
                         "Also run speaker diarization (needs the diarization models). Folds its cost into the "
                         "reported RTF — compare with/without to isolate it"))
          .arg(cli::option("diarizer", Kind::optional_text,
                           "Diarization backend (implies --diarize): auto (the node's choice, the default), nemotron "
                           "or pyannote — to compare them on the same audio"))
          .arg(cli::option("threads", Kind::optional_i32,
                           "ONNX Runtime threads per recognizer (default: the runtime's policy, the logical count "
                           "capped at 8)"))
          .arg(cli::option("language", Kind::optional_text,
                           "Language to pin on every recognizer (`fr`, `en`, `fr-CA`, `auto`…); omit for each "
                           "engine's own default")));
  return group;
}

cli::Parsed<TranscribeCmd> TranscribeCmd::from_parsed(cli::Matches& m) {
  auto c = cli::chosen(m);
  // With no sub-command chosen the result is missing_subcommand; a name with no branch yields
  // invalid_subcommand.
  if (!c) return cli::missing_subcommand();
  cli::Reader r(*c->matches);
  const std::string& n = c->name;
  if (n == "on") return TranscribeCmd{On{}};
  if (n == "off") return TranscribeCmd{Off{}};
  if (n == "submit")
    return r.finish(TranscribeCmd{Submit{.file = r.text("file"),
                                         .wait = r.flag("wait"),
                                         .json = r.flag("json"),
                                         .diarize = r.flag("diarize"),
                                         .speakers = r.optional_i32("speakers")}});
  if (n == "status") return r.finish(TranscribeCmd{Status{.job_id = r.text("job_id"), .json = r.flag("json")}});
  if (n == "jobs") return TranscribeCmd{Jobs{}};
  // r.text("provider") relies on the declared default; the other options of bench are read as
  // optionals.
  if (n == "bench")
    return r.finish(TranscribeCmd{Bench{.dir = r.text("dir"),
                                        .models = r.optional_text("models"),
                                        .provider = r.text("provider"),
                                        .diarize = r.flag("diarize"),
                                        .diarizer = r.optional_text("diarizer"),
                                        .threads = r.optional_i32("threads"),
                                        .language = r.optional_text("language")}});
  return cli::invalid_subcommand(n);
}

}  // namespace deza_vezi
