/*
 * Forwards each call to one api::SharedUserToken behind a shared_ptr, so a set through one copy
 * reaches all.
 */
#include "api/state.hpp"
#include "auth/auth.hpp"

namespace kel_ctrl::auth {

SharedUserToken::SharedUserToken(std::string token)
    : inner_(std::make_shared<api::SharedUserToken>(std::move(token))) {}

std::string SharedUserToken::get() const { return inner_->get(); }

void SharedUserToken::set(std::string token) { inner_->set(std::move(token)); }

}  // namespace kel_ctrl::auth
