/*
 * Opens the gRPC module on demand and forwards to the entry points in its table. The public
 * functions that register a transport only wrap a deferred factory, while dialGrpcTransport needs
 * the table straight away. Both get it from loadedModule, which settles the outcome once for the
 * whole process, success or failure. The table comes either from a copy linked into the program or
 * from the first usable file among the module paths.
 */
#include "protocol/grpcmodule/grpcmodule.hpp"

#include <dlfcn.h>

#include <mutex>

#include "base/format.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "protocol/compat03/compat03.hpp"
#include "protocol/grpc/transport.hpp"

// Defined when the program carries the transports itself (test programs link
// kivo_protocol_grpcmodule_linked); kivo does not, and opens the module instead.
extern "C" const kivo::protocol::grpcmodule::detail::ModuleTable* kivo_grpc_module_table() __attribute__((weak));

namespace kivo::protocol::grpcmodule {

namespace {

using detail::ModuleTable;

// Opens the first module found; the errors of every path tried when none can be used.
Result<const ModuleTable*> openModule() {
  auto self = process::executablePath();
  if (!self.ok()) return errorfWith(self.error(), "gRPC transport unavailable: locating kivo: {}", self.error());
  std::vector<std::string> failures;
  for (const std::string& path : modulePaths(*self)) {
    // RTLD_NOW resolves every symbol while opening, so a module that lacks one fails here with a
    // reason to report rather than in the middle of a call. RTLD_LOCAL keeps its symbols from
    // resolving references in libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      std::string reason = why ? why : "unknown error";
      // The loader's message usually starts with the path itself.
      reason = std::string(trimPrefix(reason, path + ": "));
      failures.push_back(path + ": " + reason);
      continue;
    }
    auto entry = reinterpret_cast<detail::EntryFunction>(dlsym(handle, detail::kEntrySymbol));
    const ModuleTable* table = entry ? entry() : nullptr;
    if (!table) {
      failures.push_back(path + ": no " + detail::kEntrySymbol);
      continue;
    }
    // Compared through a string_view, so by content; the two sides hold separate copies of the
    // text. Nothing else in the table is used until this matches, as its layout and the types it
    // passes depend on the build.
    if (std::string_view(table->abi) != detail::kAbi) {
      failures.push_back(fmt::format("{}: built by {}, not by this kivo ({})", path, quote(table->abi),
                                     quote(detail::kAbi)));
      continue;
    }
    return table;
  }
  return Error::msg("gRPC transport unavailable: " + joinStrings(failures, "; "));
}

Result<const ModuleTable*> loadedModule() {
  static std::once_flag once;
  static Result<const ModuleTable*> module = Error::msg("gRPC transport unavailable");
  // A failure is kept just like a success: later callers get the same error and the paths are not
  // tried again. Threads arriving during the first load wait for it to finish.
  std::call_once(once, [] {
    // The weak symbol has a null address unless the program links the transports itself. In that
    // case its table is used directly, with no search.
    if (kivo_grpc_module_table != nullptr) {
      module = kivo_grpc_module_table();
    } else {
      module = openModule();
    }
  });
  return module;
}

// A factory that opens the module on its first creation and hands the creation to the module's own.
client::TransportFactoryPtr deferredFactory(
    grpc::DialOptions options, client::TransportFactoryPtr (*ModuleTable::*pick)(grpc::DialOptions)) {
  // Held through shared pointers so that all copies of the factory function share one module
  // factory and one lock. pick names the table entry to call, which tells the 1.0 transport from
  // the 0.3 one.
  auto made = std::make_shared<client::TransportFactoryPtr>();
  auto mu = std::make_shared<std::mutex>();
  return client::transportFactoryFn(
      [options = std::move(options), pick, made, mu](const Context& ctx, const model::AgentCard* card,
                                                     const model::AgentInterface& iface)
          -> Result<client::TransportPtr> {
        client::TransportFactoryPtr factory;
        {
          std::lock_guard lock(*mu);
          // A failure leaves this empty, so the next creation asks loadedModule again and gets the
          // stored error.
          if (!*made) {
            auto module = loadedModule();
            if (!module.ok()) return module.error();
            *made = ((*module)->*pick)(options);
          }
          // Copied under the lock and used after it, so that creating one transport does not hold
          // up others.
          factory = *made;
        }
        return factory->create(ctx, card, iface);
      });
}

}  // namespace

std::vector<std::string> modulePaths(std::string_view executable) {
  return process::privateLibraryPaths(executable, kModuleFile);
}

client::FactoryOption withGrpcTransport(grpc::DialOptions options) {
  return client::withTransport(std::string(grpc::kBinding),
                               deferredFactory(std::move(options), &ModuleTable::newTransportFactory));
}

client::FactoryOption withCompat03GrpcTransport(grpc::DialOptions options) {
  return client::withCompatTransport(std::string(compat03::kProtocolVersion), std::string(grpc::kBinding),
                                     deferredFactory(std::move(options), &ModuleTable::newCompat03TransportFactory));
}

Result<client::TransportPtr> dialGrpcTransport(std::string_view target, const grpc::DialOptions& options) {
  // Unlike the deferred factories, this loads the module immediately, so a load failure is
  // returned from this very call.
  auto module = loadedModule();
  if (!module.ok()) return module.error();
  return (*module)->dialTransport(target, options);
}

}  // namespace kivo::protocol::grpcmodule
