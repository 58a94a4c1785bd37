// Every protocol record in one include. Prefer the narrower headers where compile time matters.
#pragma once

#include "protocol/model/card.hpp"
#include "protocol/model/errors.hpp"
#include "protocol/model/json.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/push.hpp"
#include "protocol/model/recover.hpp"
#include "protocol/model/requests.hpp"
#include "protocol/model/service_params.hpp"
#include "protocol/model/task.hpp"
