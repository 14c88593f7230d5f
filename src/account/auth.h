// SPDX-License-Identifier: GPL-3.0-or-later
// The account session against the backend's authentication service, kept in auth.json in the data
// folder. Nothing is held in memory: every operation reads the file again.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/errors.h"

namespace wf::auth {

// POST /auth/v1/token?grant_type=password. Returns the service's answer; the session is saved.
// Throws AuthError; transport failures pass unchanged (platform::HttpTransportError).
nlohmann::json sign_in(const std::string& email, const std::string& password);
// POST /auth/v1/signup. The session is saved only when the answer holds one.
nlohmann::json sign_up(const std::string& email, const std::string& password);
// POST /auth/v1/recover. Throws AuthError.
void request_password_reset(const std::string& email);
// The stored token, refreshed first when it has expired; absent when there is no usable session.
// Throws NetworkError when a due refresh cannot reach the service.
std::optional<std::string> get_valid_access_token();
// The current access token for an edge-function call: get_valid_access_token, or NotSignedIn when
// there is none. NetworkError from a due refresh passes through.
std::string require_access_token();
// The stored e-mail address; no expiry check, no request.
std::optional<std::string> get_current_email();
// True exactly when get_valid_access_token gives a token. Throws NetworkError as it does.
bool is_signed_in();
// Deletes auth.json; the backend is not told.
void sign_out();
// Whether a session was ever stored in this data folder (it may have been signed out since): a
// first start offers to create an account rather than to sign in.
bool signed_in_before();

// The full path of auth.json in the data folder.
std::filesystem::path session_path();

}  // namespace wf::auth
