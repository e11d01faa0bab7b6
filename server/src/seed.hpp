// --seed: the fixture a developer starts from. Four users, one workspace, a
// #general channel they all belong to, a few messages (with a thread reply,
// a mention and reactions) and an Administrators group holding the admin
// right with the first user in it.
#pragma once

#include "rpc.hpp"

namespace olve::server {

void seed_store(Server& server);

}  // namespace olve::server
