/*
 * Keeps a name-to-command map behind a recursive mutex and hands out copies of its entries.
 * Adding, deleting and looking up take the lock themselves, while a walk leaves that to its
 * caller: lock, get the commands, walk, unlock. Since a lookup copies the entry under the lock, a
 * command can run without holding it. Names are matched exactly, so deletion first rewrites its
 * argument with underscores for spaces.
 */
#include "cli_registry.h"

#include <stdlib.h>

#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include <ruvo/core/check.h>
#include <ruvo/core/mutex.h>

namespace {

/* Registry storage lives on the firmware heap (malloc is the firmware heap's). */
template <typename T> struct CliAllocator {
    using value_type = T;
    CliAllocator() = default;
    template <typename U> CliAllocator(const CliAllocator<U>&) {}
    T* allocate(size_t count) {
        T* memory = (T*)malloc(count * sizeof(T));
        ruvo_check(memory);
        return memory;
    }
    void deallocate(T* memory, size_t) {
        free(memory);
    }
    // Stateless, so memory taken through one instance may be given back through another; the map
    // relies on this.
    template <typename U> bool operator==(const CliAllocator<U>&) const {
        return true;
    }
};

using CliName = std::basic_string<char, std::char_traits<char>, CliAllocator<char>>;

// Hashes the characters through a string_view, which does not depend on CliName's allocator.
struct CliNameHash {
    size_t operator()(const CliName& name) const {
        return std::hash<std::string_view>()(std::string_view(name.data(), name.size()));
    }
};

} // namespace

struct CliRegistryCommands {
    std::unordered_map<
        CliName,
        CliRegistryCommand,
        CliNameHash,
        std::equal_to<CliName>,
        CliAllocator<std::pair<const CliName, CliRegistryCommand>>>
        map;
};

struct CliRegistry {
    CliRegistryCommands commands;
    RuvoMutex* mutex;
};

CliRegistry* cli_registry_alloc(void) {
    void* memory = malloc(sizeof(CliRegistry));
    ruvo_check(memory);
    CliRegistry* registry = new (memory) CliRegistry();
    registry->mutex = ruvo_mutex_alloc(RuvoMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    ruvo_check(registry);
    // Waits for a lookup or walk still in progress. Afterwards no thread may use the registry,
    // since its mutex is gone.
    cli_registry_lock(registry);
    ruvo_mutex_free(registry->mutex);
    // Placement new needs this explicit call: it releases the map's nodes, while free returns just
    // the outer block.
    registry->~CliRegistry();
    free(registry);
}

void cli_registry_add_command_ex(
    CliRegistry* registry,
    const char* name,
    CliCommandFlag flags,
    CliCommandExecuteCallback callback,
    void* context,
    size_t stack_size
) {
    ruvo_check(registry);
    ruvo_check(name);
    ruvo_check(callback);
    // Refuses the two flags together, not one alone: 0x0C masked with 0x0C equals 0x0C and stops,
    // 0x08 does not. The shell's thread already has the pipe as its standard streams.
    ruvo_check(
        (flags & (CliCommandFlagDontAttachStdio | CliCommandFlagUseShellThread)) !=
        (CliCommandFlagDontAttachStdio | CliCommandFlagUseShellThread)
    );
    // The shell cuts a command line at its first space, so such a name could not be found.
    ruvo_check(strchr(name, ' ') == NULL);

    CliRegistryCommand command = {
        .context = context,
        .execute_callback = callback,
        .flags = flags,
        .stack_depth = stack_size,
    };
    cli_registry_lock(registry);
    registry->commands.map.insert_or_assign(CliName(name), command);
    cli_registry_unlock(registry);
}

void cli_registry_add_command(
    CliRegistry* registry,
    const char* name,
    CliCommandFlag flags,
    CliCommandExecuteCallback callback,
    void* context
) {
    cli_registry_add_command_ex(
        registry, name, flags, callback, context, CLI_REGISTRY_DEFAULT_STACK_SIZE
    );
}

void cli_registry_delete_command(CliRegistry* registry, const char* name) {
    ruvo_check(registry);
    ruvo_check(name);

    RuvoString* key = ruvo_string_alloc_set_str(name);
    ruvo_string_trim(key, " \n\r\t");
    size_t position = 0;
    // Trimming came first so that outer spaces do not become underscores: " my cmd\n" turns into
    // "my_cmd".
    while ((position = ruvo_string_search_char(key, ' ', position)) != SIZE_MAX) {
        ruvo_string_set_char(key, position, '_');
    }

    cli_registry_lock(registry);
    registry->commands.map.erase(CliName(ruvo_string_get_cstr(key), ruvo_string_size(key)));
    cli_registry_unlock(registry);
    ruvo_string_free(key);
}

bool cli_registry_get_command(
    CliRegistry* registry, const RuvoString* command, CliRegistryCommand* result
) {
    ruvo_check(registry);
    ruvo_check(command);
    ruvo_check(result);

    bool found = false;
    cli_registry_lock(registry);
    auto entry = registry->commands.map.find(
        CliName(ruvo_string_get_cstr(command), ruvo_string_size(command))
    );
    // Copied before unlocking, because another thread may erase or replace the entry right after.
    if (entry != registry->commands.map.end()) {
        *result = entry->second;
        found = true;
    }
    cli_registry_unlock(registry);
    return found;
}

void cli_registry_lock(CliRegistry* registry) {
    ruvo_check(registry);
    ruvo_check(ruvo_mutex_acquire(registry->mutex, RuvoWaitForever) == RuvoStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    ruvo_check(registry);
    ruvo_check(ruvo_mutex_release(registry->mutex) == RuvoStatusOk);
}

CliRegistryCommands* cli_registry_get_commands(CliRegistry* registry) {
    ruvo_check(registry);
    return &registry->commands;
}

// The callback may look commands up, as the mutex is recursive, but must not add or delete: that
// can invalidate the iteration. Name and command pointers are good only while the lock is held.
void cli_registry_commands_walk(
    CliRegistryCommands* commands, CliRegistryCommandsWalkCallback callback, void* context
) {
    ruvo_check(commands);
    ruvo_check(callback);
    for (const auto& entry : commands->map) {
        if (!callback(entry.first.c_str(), &entry.second, context))
            break;
    }
}

size_t cli_registry_commands_size(const CliRegistryCommands* commands) {
    ruvo_check(commands);
    return commands->map.size();
}
