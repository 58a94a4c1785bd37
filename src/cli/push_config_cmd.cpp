// `kivo task push-config` (alias `push`): the webhooks an agent calls with a task's updates. Tokens and
// credentials of a configuration are never printed.
#include <memory>

#include "base/format.hpp"
#include "cli/agent_client.hpp"
#include "cli/commands.hpp"
#include "clierr/clierr.hpp"
#include "protocol/model/push.hpp"
#include "protocol/model/requests.hpp"

namespace kivo::cli {

namespace model = protocol::model;

namespace {

// Builds the command group that creates, reads, lists and deletes the webhook configurations of a
// task. Parsed options and positional arguments become a request, withAgentClient supplies the
// context and client to send it with, and the printer in the shared GlobalConfig shows the answer.
// Create differs in assembling and checking its whole configuration before it asks for a client,
// so bad flags fail first. The run operations hold a reference to the GlobalConfig, which
// therefore has to outlive the command tree, and they read the tenant from it when they run, not
// when the tree is built.
struct PushConfigCreateFlags {
  std::string taskId;
  std::string tenant;
  std::string url;
  std::string id;
  std::string token;
  std::string authScheme;
  std::string authCredentials;
};

// The configuration to create; usage errors before any network access.
Result<model::PushConfig> buildPushConfig(const std::string& taskId, const std::string& tenant,
                                          const std::string& url, const std::string& id,
                                          const std::string& token, const std::string& authScheme,
                                          const std::string& authCredentials) {
  if (url.empty()) return clierr::usage("--url is required");
  model::PushConfig config{.tenant = tenant,
                           .taskId = taskId,
                           .id = id,
                           .authentication = std::nullopt,
                           .token = token,
                           .url = url};
  // Without either auth flag the configuration keeps authentication as nullopt, so no auth block
  // is set at all, rather than one with empty strings. The token is independent of this and is
  // already in place.
  if (authScheme.empty() && authCredentials.empty()) return config;
  // The pair is checked in one direction: credentials "abc" without a scheme end here as a usage
  // error, while the scheme "Bearer" without credentials passes and yields an auth block whose
  // credentials are empty.
  if (authScheme.empty()) return clierr::usage("--auth-scheme is required when --auth-credentials is set");
  config.authentication = model::PushAuthInfo{.credentials = authCredentials, .scheme = authScheme};
  return config;
}

// Shared frame of the four leaf commands; the caller still has to set run. exactArgs(args) is what
// lets the run operations index args[0] and args[1] without checking the size, so the count here
// must match the placeholders in the usage text.
std::unique_ptr<Command> pushCommand(std::string use, std::string shortHelp, int args, std::string example) {
  auto cmd = std::make_unique<Command>();
  cmd->use = std::move(use);
  cmd->shortHelp = std::move(shortHelp);
  cmd->args = exactArgs(args);
  cmd->example = std::move(example);
  // This annotation marks the command as an agent call, which is how wrapSignIn finds the run
  // operations to put under the sign-in policy. Without it the command would get no sign-in and no
  // second run after one.
  cmd->annotations[kAgentCallAnnotation] = "true";
  return cmd;
}

std::unique_ptr<Command> newPushCreateCmd(GlobalConfig& gc) {
  // The options write into these fields during parsing, long after this function has returned, so
  // the storage is shared: the copy of the pointer captured by run keeps it alive as long as the
  // command's run operation.
  auto f = std::make_shared<PushConfigCreateFlags>();
  auto cmd = pushCommand("create <task-id>", "Create a push-notification configuration for a task", 1,
                         "  kivo task push-config create -a https://agent.example.com <task-id> --url "
                         "https://hooks.example.com/a2a\n"
                         "  kivo task push-config create -a https://agent.example.com <task-id> --url "
                         "https://hooks.example.com/a2a \\\n"
                         "    --auth-scheme Bearer --auth-credentials \"$HOOK_TOKEN\"");
  OptionSet& o = cmd->options();
  o.stringVar(f->url, "url", "", "", "Webhook callback URL the agent posts updates to (required)");
  o.stringVar(f->id, "id", "", "", "Optional client-set configuration ID (allows multiple callbacks)");
  o.stringVar(f->token, "token", "", "",
              "Optional token the agent echoes back so the receiver can validate calls");
  o.stringVar(f->authScheme, "auth-scheme", "", "",
              "Optional auth scheme the agent uses when calling the webhook (e.g. Bearer)");
  o.stringVar(f->authCredentials, "auth-credentials", "", "",
              "Optional credentials the agent presents to the webhook");
  // May run a second time after a sign-in, so it leaves the flag values intact and builds the
  // configuration afresh from them.
  cmd->run = [&gc, f](Command& c, const Args& args) -> Error {
    f->taskId = args[0];
    f->tenant = gc.tenant;
    auto config =
        buildPushConfig(f->taskId, f->tenant, f->url, f->id, f->token, f->authScheme, f->authCredentials);
    // Has to come before the client is requested: the lambda below dereferences config, which
    // holds a value only past this check.
    if (!config) return config.error();
    return withAgentClient(c, gc, [&](const Context& ctx, const protocol::client::Client& client) -> Error {
      auto created = client.createTaskPushConfig(ctx, *config);
      if (!created) return wrap(created.error(), "failed to create push config");
      // The print result goes through wrap even when printing succeeded, so this relies on wrap
      // leaving an empty Error empty.
      return wrap(gc.printer.printPushConfig(*created), "failed to print push config");
    });
  };
  return cmd;
}

std::unique_ptr<Command> newPushGetCmd(GlobalConfig& gc) {
  auto cmd = pushCommand("get <task-id> <config-id>", "Get a task's push-notification configuration", 2,
                         "  kivo task push-config get -a https://agent.example.com <task-id> <config-id>");
  cmd->run = [&gc](Command& c, const Args& args) -> Error {
    return withAgentClient(c, gc, [&](const Context& ctx, const protocol::client::Client& client) -> Error {
      auto got = client.getTaskPushConfig(ctx, {.tenant = gc.tenant, .taskId = args[0], .id = args[1]});
      if (!got) return wrap(got.error(), fmt::format("failed to get push config {}", args[1]));
      return wrap(gc.printer.printPushConfig(*got), "failed to print push config");
    });
  };
  return cmd;
}

std::unique_ptr<Command> newPushListCmd(GlobalConfig& gc) {
  // Shared for the same reason as the flags of create: option parsing writes here after the
  // function has returned, and run reads it later.
  auto limit = std::make_shared<int64_t>(0);
  auto pageToken = std::make_shared<std::string>();
  auto cmd = pushCommand("list <task-id>", "List a task's push-notification configurations", 1,
                         "  kivo task push-config list -a https://agent.example.com <task-id>");
  cmd->options().intVar(*limit, "limit", "", 0, "Page size");
  cmd->options().stringVar(*pageToken, "page-token", "", "", "Pagination token");
  cmd->run = [&gc, limit, pageToken](Command& c, const Args& args) -> Error {
    return withAgentClient(c, gc, [&](const Context& ctx, const protocol::client::Client& client) -> Error {
      // Makes one request for one page. Without flags it sends page size 0 and an empty page
      // token; a further page takes another invocation with --page-token.
      auto list = client.listTaskPushConfigs(
          ctx, {.tenant = gc.tenant, .taskId = args[0], .pageSize = *limit, .pageToken = *pageToken});
      if (!list) return wrap(list.error(), "failed to list push configs");
      return wrap(gc.printer.printPushConfigList(*list), "failed to print push configs");
    });
  };
  return cmd;
}

std::unique_ptr<Command> newPushDeleteCmd(GlobalConfig& gc) {
  auto cmd = pushCommand("delete <task-id> <config-id>", "Delete a task's push-notification configuration", 2,
                         "  kivo task push-config delete -a https://agent.example.com <task-id> <config-id>");
  cmd->run = [&gc](Command& c, const Args& args) -> Error {
    return withAgentClient(c, gc, [&](const Context& ctx, const protocol::client::Client& client) -> Error {
      // Deletion yields just an Error, with no configuration to show, so the confirmation below is
      // printed from the two ids given on the command line.
      if (Error err =
              client.deleteTaskPushConfig(ctx, {.tenant = gc.tenant, .taskId = args[0], .id = args[1]})) {
        return wrap(err, fmt::format("failed to delete push config {}", args[1]));
      }
      return gc.printer.printPushConfigDeleted(args[0], args[1]);
    });
  };
  return cmd;
}

}  // namespace

// The group has no run operation and no agent-call annotation of its own; both sit on the
// subcommands, where the sign-in policy applies.
std::unique_ptr<Command> newPushConfigCmd(GlobalConfig& gc) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "push-config";
  cmd->aliases = {"push"};
  cmd->shortHelp = "Manage task push-notification configurations";
  cmd->addCommand(newPushCreateCmd(gc));
  cmd->addCommand(newPushGetCmd(gc));
  cmd->addCommand(newPushListCmd(gc));
  cmd->addCommand(newPushDeleteCmd(gc));
  return cmd;
}

}  // namespace kivo::cli
