/*
 * Declares the `agent` group's create, update, list and rm sub-commands and reads the chosen one
 * back into an AgentCmd. add_commands adds the sub-commands to the node it is given and returns
 * that node. from_parsed finds the chosen sub-command, reads each argument by the id the grammar
 * declared, and builds the matching alternative. The ids and names in the two methods have to
 * agree, because a Reader call names an argument only by its id string.
 */
#include "cli/agent.hpp"

namespace deza_vezi {

using cli::Kind;

cli::Node AgentCmd::add_commands(cli::Node group) {
  // The inference flag lists transcription in conflicts_with. from_parsed copies both flags into
  // the record as they were given. thinking is text with the default "high", which is why
  // Create.thinking is a plain std::string. update's thinking is optional_text, so an omitted
  // value stays nullopt there.
  group.command(
      cli::Node("create",
                R"(Create a private "My Agents" agent on this device. Pick the kind: -i/--inference (LLM chat) or -t/--transcription (Parakeet) — one is required)")
          .arg(cli::flag("inference", "Inference (LLM chat) agent").short_form('i').conflicts("transcription"))
          .arg(cli::flag("transcription", "Transcription (Parakeet) agent — your meetings transcribe on this device")
                   .short_form('t'))
          .arg(cli::option("name", Kind::optional_text, "Agent name (defaults to this node's device name)"))
          .arg(cli::option("thinking", Kind::text, "Inference only: reasoning effort (radi treats it as on/off)")
                   .defaults_to("high"))
          .arg(cli::option("language", Kind::optional_text,
                           "Transcription only: language hint, e.g. `fr` (omit to auto-detect)")));
  group.command(
      cli::Node("update",
                "Update this device's agent. Pick the kind: -i/--inference (rename / thinking) or -t/--transcription "
                "(rename / language) — one is required")
          .arg(cli::flag("inference", "Update the inference (LLM) agent").short_form('i').conflicts("transcription"))
          .arg(cli::flag("transcription", "Update the transcription (Parakeet) agent instead").short_form('t'))
          .arg(cli::option("name", Kind::optional_text, "New name"))
          .arg(cli::option("thinking", Kind::optional_text, "Inference only: reasoning effort"))
          .arg(cli::option("language", Kind::optional_text,
                           "Transcription only: language hint, e.g. `fr`. Omit to leave unchanged")));
  group.command(cli::Node("list", "List your agents (● = pinned to this device)"));
  group.command(cli::Node("rm", "Delete an agent by id or name (from `agent list`)")
                    .arg(cli::positional("id", Kind::text).make_required()));
  return group;
}

cli::Parsed<AgentCmd> AgentCmd::from_parsed(cli::Matches& m) {
  auto c = cli::chosen(m);
  // With no chosen sub-command there is nothing to read, so the missing-sub-command error is
  // returned instead of a record.
  if (!c) return cli::missing_subcommand();
  cli::Reader r(*c->matches);
  const std::string& n = c->name;
  // The record is the argument of finish, so every read of r has run before finish is called.
  if (n == "create")
    return r.finish(AgentCmd{Create{.inference = r.flag("inference"),
                                    .transcription = r.flag("transcription"),
                                    .name = r.optional_text("name"),
                                    .thinking = r.text("thinking"),
                                    .language = r.optional_text("language")}});
  if (n == "update")
    return r.finish(AgentCmd{Update{.inference = r.flag("inference"),
                                    .transcription = r.flag("transcription"),
                                    .name = r.optional_text("name"),
                                    .thinking = r.optional_text("thinking"),
                                    .language = r.optional_text("language")}});
  // list declares no arguments, so its record is returned without going through the reader.
  if (n == "list") return AgentCmd{List{}};
  if (n == "rm") return r.finish(AgentCmd{Rm{r.text("id")}});
  return cli::invalid_subcommand(n);
}

}  // namespace deza_vezi
