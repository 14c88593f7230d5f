// SPDX-License-Identifier: GPL-3.0-or-later
// The authentication service: sign-in and refresh, sign-up, password resets and the pages of the
// mails' links.
#include <sodium.h>

#include "backend_state.h"
#include "credentials.h"
#include "encoding.h"
#include "http_answers.h"
#include "pages.h"

namespace wf::local_backend {

using nlohmann::json;

std::string LocalBackend::Impl::client_address(const httplib::Request& req) const {
  // Behind a proxy every request comes from the proxy: the client is the last address it added to
  // X-Forwarded-For (earlier entries come from the client itself and prove nothing).
  if (!options.behind_proxy) return req.remote_addr;
  const std::string forwarded = req.get_header_value("X-Forwarded-For");
  const auto comma = forwarded.rfind(',');
  std::string last = comma == std::string::npos ? forwarded : forwarded.substr(comma + 1);
  last.erase(0, last.find_first_not_of(' '));
  if (auto end = last.find_last_not_of(' '); end != std::string::npos) last.erase(end + 1);
  return last.empty() ? req.remote_addr : last;
}

bool LocalBackend::Impl::send_mail(const std::string& to, const std::string& subject,
                                   const std::string& link) {
  try {
    mailer->send(Mail{to, subject, link + "\n"});
    return true;
  } catch (const MailError& e) {
    log_line("Mail \"" + subject + "\" for " + to + " could not be sent: " + e.what());
    return false;
  }
}

json LocalBackend::Impl::session_for(const User& u) {
  std::int64_t now = now_seconds();
  if (now - last_purge.exchange(now) > 3600)
    store->purge_expired(
        now, (now - std::chrono::duration_cast<std::chrono::seconds>(kForgetFailuresAfter).count()) * 1000);
  std::string access = random_token(), refresh = random_token();
  // Expiry is kept in whole seconds; counting from the next one keeps a token valid for at least
  // its promised lifetime however late in the current second it was issued.
  store->add_token(TokenKind::access, token_hash(access), u.id, now + 1 + options.token_ttl);
  store->add_token(TokenKind::refresh, token_hash(refresh), u.id, now + 1 + kRefreshTtl);
  return {{"access_token", access},          {"token_type", "bearer"},
          {"expires_in", options.token_ttl}, {"expires_at", now + options.token_ttl},
          {"refresh_token", refresh},        {"user", user_json(u)}};
}

json LocalBackend::Impl::user_json(const User& u) {
  json j = {{"id", std::to_string(u.id)},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", u.email},
            {"created_at", iso_time(u.created_at)}};
  j["email_confirmed_at"] = u.confirmed ? json(iso_time(u.created_at)) : json(nullptr);
  return j;
}

std::optional<User> LocalBackend::Impl::bearer_user(const httplib::Request& req) {
  auto t = bearer_token(req);
  if (!t) return std::nullopt;
  auto id = store->token_user(TokenKind::access, token_hash(*t), now_seconds());
  if (!id) return std::nullopt;
  return store->find_user(*id);
}

void LocalBackend::Impl::token(const httplib::Request& req, httplib::Response& res) {
  std::string grant = req.get_param_value("grant_type");
  auto body = json_body(req, res, refuse_auth_body);
  if (!body) return;
  if (grant == "password") {
    auto email = string_member(*body, "email");
    auto password = string_member(*body, "password");
    if (!email || !password || email->empty() || password->empty())
      return grant_refusal(res, "invalid_request", "Email and password are required.");
    const std::string e = normalised_email(*email);
    const std::string address = "address " + client_address(req), account = "account " + e;
    const auto now = FailureThrottle::Clock::now();
    auto wait = account_failures->wait(account, now);
    if (auto w = address_failures->wait(address, now); w && (!wait || *w > *wait)) wait = w;
    if (wait)
      return too_many(res,
                      "Too many failed sign-ins. Try again in " + std::to_string(wait->count()) + " seconds.",
                      *wait);
    auto u = store->find_user(e);
    auto turn = hash_gate.enter(kHashPatience);
    if (!turn)
      return too_many(res, "Too many sign-ins at once. Try again in a moment.", std::chrono::seconds(1));
    // An unknown address costs a hash check too, so the answer's timing does not tell which exist.
    const bool matches = password_matches(u ? u->password_hash : dummy_hash, *password);
    if (!u || !matches) {
      account_failures->failed(account, FailureThrottle::Clock::now());
      address_failures->failed(address, FailureThrottle::Clock::now());
      return grant_refusal(res, "invalid_grant", "Invalid login credentials");
    }
    account_failures->succeeded(account);
    address_failures->succeeded(address);
    if (!u->confirmed) return grant_refusal(res, "invalid_grant", "Email not confirmed");
    log_line("Signed in " + u->email);
    return send_json(res, 200, session_for(*u));
  }
  if (grant == "refresh_token") {
    auto refresh = string_member(*body, "refresh_token");
    if (!refresh || refresh->empty())
      return grant_refusal(res, "invalid_request", "A refresh token is required.");
    // A refresh token is spent by its first use; a repeat within a few seconds gets the session that
    // the first use gave, since the client may never have received that answer. It never makes a
    // second session: whoever copied the token gets nothing the owner does not already have.
    // The answer is kept in the database, sealed with the token itself, so that a repeat reaching
    // another backend process gets it too.
    const std::string h = token_hash(*refresh);
    const std::int64_t now = now_seconds();
    auto spent = store->refresh_token(h, now);
    if (!spent) return grant_refusal(res, "invalid_grant", "Invalid Refresh Token: Refresh Token Not Found");
    if (!spent->used_at) {
      auto u = store->find_user(spent->user);
      if (!u) return grant_refusal(res, "invalid_grant", "Invalid Refresh Token: Refresh Token Not Found");
      json session = session_for(*u);
      if (store->spend_refresh_token(h, now, seal_with_token(*refresh, session.dump())))
        return send_json(res, 200, session);
      // Another request spent the token first: the session made here is withdrawn, and that
      // request's answer is the one to give.
      store->take_token(TokenKind::access, token_hash(session["access_token"].get<std::string>()));
      store->take_token(TokenKind::refresh, token_hash(session["refresh_token"].get<std::string>()));
      spent = store->refresh_token(h, now);
      if (!spent || !spent->used_at)
        return grant_refusal(res, "invalid_grant", "Invalid Refresh Token: Refresh Token Not Found");
    }
    if (now - *spent->used_at > options.refresh_reuse)
      return grant_refusal(res, "invalid_grant", "Invalid Refresh Token: Refresh Token Not Found");
    const auto reply = unseal_with_token(*refresh, spent->reply);
    json session = reply ? json::parse(*reply, nullptr, false) : json();
    if (!session.is_object())
      return grant_refusal(res, "invalid_grant", "Invalid Refresh Token: Already Used");
    return send_json(res, 200, session);
  }
  grant_refusal(res, "unsupported_grant_type", "grant_type must be password or refresh_token.");
}

// 429 with the seconds to wait, in the shape of the authentication service's refusals.
void LocalBackend::Impl::too_many(httplib::Response& res, const std::string& message,
                                  std::chrono::seconds wait) {
  res.set_header("Retry-After", std::to_string(wait.count()));
  auth_refusal(res, 429, "over_request_rate_limit", message);
}

void LocalBackend::Impl::signup(const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res, refuse_auth_body);
  if (!body) return;
  auto email = string_member(*body, "email");
  auto password = string_member(*body, "password");
  if (!email || !password)
    return auth_refusal(res, 400, "validation_failed", "Email and password are required.");
  std::string e = normalised_email(*email);
  if (!valid_email(e))
    return auth_refusal(res, 400, "validation_failed", "Unable to validate email address: invalid format");
  if (password->size() < kMinPassword)
    return auth_refusal(res, 422, "weak_password",
                        "Password should be at least " + std::to_string(kMinPassword) + " characters.");
  if (password->size() > kMaxPassword)
    return auth_refusal(res, 422, "weak_password", "Password is too long.");
  auto turn = hash_gate.enter(kHashPatience);
  if (!turn)
    return too_many(res, "Too many sign-ups at once. Try again in a moment.", std::chrono::seconds(1));
  User u;
  try {
    u = store->create_user(e, hash_password(*password), !options.confirm_email);
    log_line("Signed up " + e);
  } catch (const DuplicateUser&) {
    // Signing up again with the same password, before the address is confirmed, sends the link
    // again (the first mail may never have gone out).
    auto existing = store->find_user(e);
    if (!options.confirm_email || !existing || existing->confirmed ||
        !password_matches(existing->password_hash, *password))
      return auth_refusal(res, 422, "user_already_exists", "User already registered");
    u = *existing;
  }
  if (!options.confirm_email) return send_json(res, 200, session_for(u));
  std::string t = random_token();
  store->add_token(TokenKind::confirm, token_hash(t), u.id, now_seconds() + kConfirmTtl);
  // The account stays when the mail cannot go: signing up again sends a new link.
  if (!send_mail(e, "Confirm your e-mail address", base_url() + "/auth/v1/verify?type=signup&token=" + t))
    return auth_refusal(res, 500, "unexpected_failure", "Error sending confirmation email");
  json answer = user_json(u);
  answer["confirmation_sent_at"] = iso_time(now_seconds());
  send_json(res, 200, answer);
}

void LocalBackend::Impl::recover(const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res, refuse_auth_body);
  if (!body) return;
  auto email = string_member(*body, "email");
  if (!email || email->empty())
    return auth_refusal(res, 400, "validation_failed", "An e-mail address is required.");
  std::string e = normalised_email(*email);
  if (!valid_email(e))
    return auth_refusal(res, 400, "validation_failed", "Unable to validate email address: invalid format");
  // The answer is the same whether or not the account exists.
  if (auto u = store->find_user(e)) {
    std::string t = random_token();
    store->add_token(TokenKind::recovery, token_hash(t), u->id, now_seconds() + kRecoveryTtl);
    if (!send_mail(e, "Reset your password", base_url() + "/auth/v1/verify?type=recovery&token=" + t)) {
      store->take_token(TokenKind::recovery, token_hash(t));
      return auth_refusal(res, 500, "unexpected_failure", "Error sending recovery email");
    }
  }
  send_json(res, 200, json::object());
}

// The links of the mails, opened in a browser (no apikey).
void LocalBackend::Impl::verify_page(const httplib::Request& req, httplib::Response& res) {
  std::string type = req.get_param_value("type"), t = req.get_param_value("token");
  auto page = [&res](int status, const std::string& title, const std::string& body) {
    res.status = status;
    res.set_content(html_page(title, body), "text/html; charset=utf-8");
  };
  if (type == "signup") {
    std::string h = token_hash(t);
    auto id = store->token_user(TokenKind::confirm, h, now_seconds());
    if (!id || !store->take_token(TokenKind::confirm, h))
      return page(400, "Link expired", "<p>This confirmation link is not valid any more.</p>");
    store->confirm_user(*id);
    return page(200, "E-mail confirmed",
                "<p>Your e-mail address is confirmed. You can sign in to Wrenfold now.</p>");
  }
  if (type == "recovery") {
    if (!store->token_user(TokenKind::recovery, token_hash(t), now_seconds()))
      return page(400, "Link expired", "<p>This reset link is not valid any more.</p>");
    return page(200, "Choose a new password", reset_form(t, ""));
  }
  page(400, "Unknown link", "<p>This link is not one of ours.</p>");
}

void LocalBackend::Impl::verify_submit(const httplib::Request& req, httplib::Response& res) {
  auto page = [&res](int status, const std::string& title, const std::string& body) {
    res.status = status;
    res.set_content(html_page(title, body), "text/html; charset=utf-8");
  };
  std::string t = req.get_param_value("token"), password = req.get_param_value("password");
  std::string h = token_hash(t);
  auto id = store->token_user(TokenKind::recovery, h, now_seconds());
  if (!id) return page(400, "Link expired", "<p>This reset link is not valid any more.</p>");
  // A refused password leaves the link usable: the form comes back with the reason.
  if (password.size() < kMinPassword || password.size() > kMaxPassword)
    return page(400, "Choose a new password",
                reset_form(t, "The password should be " + std::to_string(kMinPassword) + " to " +
                                  std::to_string(kMaxPassword) + " characters long."));
  auto turn = hash_gate.enter(kHashPatience);
  if (!turn) {
    res.set_header("Retry-After", "1");
    return page(429, "Choose a new password", reset_form(t, "The service is busy. Please try again."));
  }
  if (!store->take_token(TokenKind::recovery, h))
    return page(400, "Link expired", "<p>This reset link is not valid any more.</p>");
  store->set_password(*id, hash_password(password));
  // Whoever knew the old password is signed out everywhere.
  store->end_sessions(*id);
  log_line("Password changed for user " + std::to_string(*id));
  page(200, "Password changed", "<p>Your new password is set. You can sign in to Wrenfold now.</p>");
}

}  // namespace wf::local_backend
