/*
 * Lists 1Password accounts, vaults, items and fields by running `op` through op_process::run and
 * parsing its JSON with op_metadata. Each listing builds fixed arguments, passes any account to
 * the runner, returns the runner's error unchanged, and otherwise wipes the raw output once it is
 * parsed and returns the parse result, failed or not. status chains a version probe and an account
 * listing and folds their failures into its fields. The functions outside the namespace forward to
 * these with default limits.
 */
#include "secrets/onepassword.hpp"

#include "secrets/wipe.hpp"

namespace reda_vovu_zira::secrets {

namespace asio = boost::asio;

namespace onepassword {

asio::awaitable<Result<std::vector<OpAccount>>> list_accounts(op_process::Limits limits) {
  std::vector<std::string> args{"account", "list", "--format", "json"};
  auto out = co_await op_process::run(std::nullopt, std::move(args), kListingLimit, limits);
  if (!out) co_return std::move(out).take_error();
  auto accounts = op_metadata::accounts(*out);
  // The output is wiped whether or not parsing succeeded.
  wipe(*out);
  co_return accounts;
}

asio::awaitable<OpStatus> status(op_process::Limits limits) {
  OpStatus s;
  std::vector<std::string> args{"--version"};
  auto version = co_await op_process::run(std::nullopt, std::move(args), kVersionLimit, limits);
  // Only a successful run counts; the version text itself is not inspected.
  if (!version) co_return s;
  s.installed = true;
  // Each run gets its own timeout, so with the default 30 s limit status can take up to about 60 s
  // in all.
  auto accounts = co_await list_accounts(limits);
  // A failed account list leaves the accounts empty while installed stays true.
  if (accounts) s.accounts = std::move(*accounts);
  co_return s;
}

asio::awaitable<Result<std::vector<OpVault>>> list_vaults(std::optional<std::string> account,
                                                          op_process::Limits limits) {
  std::vector<std::string> args{"vault", "list", "--format", "json"};
  // Without an account no "--account" is passed, and the tool picks its own default.
  auto out = co_await op_process::run(std::move(account), std::move(args), kListingLimit, limits);
  if (!out) co_return std::move(out).take_error();
  auto vaults = op_metadata::vaults(*out);
  wipe(*out);
  co_return vaults;
}

asio::awaitable<Result<std::vector<OpItem>>> list_items(std::string vault, std::optional<std::string> account,
                                                        op_process::Limits limits) {
  // The vault goes into the arguments, so the selector rule is checked first; a value starting
  // with "-" is refused before it can be read as an option.
  DV_CO_TRY(op_process::selector(vault));
  std::vector<std::string> args{"item", "list", "--vault", vault, "--format", "json"};
  auto out = co_await op_process::run(std::move(account), std::move(args), kListingLimit, limits);
  if (!out) co_return std::move(out).take_error();
  auto items = op_metadata::items(*out);
  wipe(*out);
  co_return items;
}

asio::awaitable<Result<std::vector<OpField>>> list_fields(std::string vault, std::string item,
                                                          std::optional<std::string> account,
                                                          op_process::Limits limits) {
  DV_CO_TRY(op_process::selector(vault));
  DV_CO_TRY(op_process::selector(item));
  // The item is a positional argument and goes after "--". The output of `item get` carries every field's value: it is wiped as soon as it has been read.
  std::vector<std::string> args{"item", "get", "--vault", vault, "--format", "json", "--", item};
  auto out = co_await op_process::run(std::move(account), std::move(args), kListingLimit, limits);
  if (!out) co_return std::move(out).take_error();
  auto fields = op_metadata::fields(*out);
  wipe(*out);
  co_return fields;
}

}  // namespace onepassword

// These forwarders always use the default Limits.
asio::awaitable<Result<std::vector<OpAccount>>> list_accounts() { co_return co_await onepassword::list_accounts(); }
asio::awaitable<OpStatus> op_status() { co_return co_await onepassword::status(); }
asio::awaitable<Result<std::vector<OpVault>>> list_vaults(std::optional<std::string> account) {
  co_return co_await onepassword::list_vaults(std::move(account));
}
asio::awaitable<Result<std::vector<OpItem>>> list_items(std::string vault, std::optional<std::string> account) {
  co_return co_await onepassword::list_items(std::move(vault), std::move(account));
}
asio::awaitable<Result<std::vector<OpField>>> list_fields(std::string vault, std::string item,
                                                          std::optional<std::string> account) {
  co_return co_await onepassword::list_fields(std::move(vault), std::move(item), std::move(account));
}

}  // namespace reda_vovu_zira::secrets
