// 1Password metadata for the command line: the tool's status, the signed-in
// accounts, and the vault, item and field listings. Each runs `op` through
// the command runner and keeps no value of any field.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"
#include "secrets/op_metadata.hpp"
#include "secrets/op_process.hpp"

namespace reda_vovu_zira::secrets {

namespace onepassword {

inline constexpr std::size_t kListingLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kVersionLimit = 1024;

boost::asio::awaitable<Result<std::vector<OpAccount>>> list_accounts(op_process::Limits limits = {});
// Never fails: a failed version probe is "not installed", a failed account list no accounts.
boost::asio::awaitable<OpStatus> status(op_process::Limits limits = {});

boost::asio::awaitable<Result<std::vector<OpVault>>> list_vaults(std::optional<std::string> account,
                                                                 op_process::Limits limits = {});
boost::asio::awaitable<Result<std::vector<OpItem>>> list_items(std::string vault, std::optional<std::string> account,
                                                               op_process::Limits limits = {});
boost::asio::awaitable<Result<std::vector<OpField>>> list_fields(std::string vault, std::string item,
                                                                 std::optional<std::string> account,
                                                                 op_process::Limits limits = {});

}  // namespace onepassword

// The entry points the command line calls.
boost::asio::awaitable<Result<std::vector<OpAccount>>> list_accounts();
boost::asio::awaitable<OpStatus> op_status();
boost::asio::awaitable<Result<std::vector<OpVault>>> list_vaults(std::optional<std::string> account);
boost::asio::awaitable<Result<std::vector<OpItem>>> list_items(std::string vault, std::optional<std::string> account);
boost::asio::awaitable<Result<std::vector<OpField>>> list_fields(std::string vault, std::string item,
                                                                 std::optional<std::string> account);

}  // namespace reda_vovu_zira::secrets
