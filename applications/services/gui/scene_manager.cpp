/*
 * Runs an application's scenes as a stack of ids, calling their handlers through the scene table
 * with one shared context. A move calls the top scene's exit handler before the stack changes and
 * the new top's enter handler afterwards, so in both handlers the current id is that of the scene
 * being called. Events go to the top scene alone. Data blocks belong to scene ids, not stack
 * entries, and last until the manager is freed.
 */
#include "scene_manager.h"

#include <stdlib.h>

#include <vector>

#include <check.h>

struct SceneManager {
    const Scene* const* scenes;
    // Indexed by scene id, null where a scene has no data. An id that is on the stack twice shares
    // one block, which keeps its contents between visits.
    void** scene_data;
    uint32_t scene_count;
    std::vector<uint32_t> scene_id_stack;
    void* context;
};

// The stack must not be empty, as back() on an empty vector is undefined; callers make sure of it.
static const Scene* scene_manager_top(const SceneManager* manager) {
    return manager->scenes[manager->scene_id_stack.back()];
}

static void scene_manager_exit_top(SceneManager* manager) {
    const Scene* scene = scene_manager_top(manager);
    if (scene->exit_callback)
        scene->exit_callback(manager->context);
}

static void scene_manager_enter_top(SceneManager* manager) {
    const Scene* scene = scene_manager_top(manager);
    if (scene->enter_callback)
        scene->enter_callback(manager->context);
}

static bool scene_manager_send(SceneManager* manager, SceneManagerEventType type, uint32_t event) {
    const Scene* scene = scene_manager_top(manager);
    if (!scene->event_callback)
        return false;
    const SceneManagerEvent message = {type, event};
    return scene->event_callback(&message, manager->context);
}

SceneManager* scene_manager_alloc(const Scene* const* scenes, uint32_t scene_count, void* context) {
    ruvo_check(scenes);
    ruvo_check(scene_count > 0);
    SceneManager* manager = new SceneManager();
    manager->scenes = scenes;
    manager->scene_count = scene_count;
    manager->context = context;
    manager->scene_data = (void**)calloc(scene_count, sizeof(void*));
    for (uint32_t id = 0; id < scene_count; id++) {
        ruvo_check(scenes[id]);
        if (scenes[id]->data_size)
            manager->scene_data[id] = calloc(1, scenes[id]->data_size);
    }
    return manager;
}

void scene_manager_free(SceneManager* manager) {
    ruvo_check(manager);
    // Exit comes before the data blocks are freed, so the handler can still use them.
    if (!manager->scene_id_stack.empty())
        scene_manager_exit_top(manager);
    manager->scene_id_stack.clear();
    for (uint32_t id = 0; id < manager->scene_count; id++)
        free(manager->scene_data[id]);
    free(manager->scene_data);
    delete manager;
}

void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id) {
    ruvo_check(manager);
    ruvo_check(scene_id < manager->scene_count);
    if (!manager->scene_id_stack.empty())
        scene_manager_exit_top(manager);
    manager->scene_id_stack.push_back(scene_id);
    scene_manager_enter_top(manager);
}

bool scene_manager_previous_scene(SceneManager* manager) {
    ruvo_check(manager);
    if (manager->scene_id_stack.empty())
        return false;
    scene_manager_exit_top(manager);
    manager->scene_id_stack.pop_back();
    // The last scene has already had its exit call when this reports false.
    if (manager->scene_id_stack.empty())
        return false;
    scene_manager_enter_top(manager);
    return true;
}

bool scene_manager_handle_back_event(SceneManager* manager) {
    ruvo_check(manager);
    if (manager->scene_id_stack.empty())
        return false;
    if (scene_manager_send(manager, SceneManagerEventTypeBack, 0))
        return true;
    return scene_manager_previous_scene(manager);
}

bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t event) {
    ruvo_check(manager);
    if (manager->scene_id_stack.empty())
        return false;
    return scene_manager_send(manager, SceneManagerEventTypeCustom, event);
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id) {
    ruvo_check(manager);
    ruvo_check(scene_id < manager->scene_count);
    std::vector<uint32_t>& stack = manager->scene_id_stack;
    if (stack.empty())
        return false;
    // The current entry goes first, so asking for the current id finds an older entry of it.
    scene_manager_exit_top(manager);
    stack.pop_back();
    size_t position = stack.size();
    while (position > 0 && stack[position - 1] != scene_id)
        position--;
    // With 0, 1, 2, 3 on the stack and id 1, the pop leaves 0, 1, 2 and the search ends at
    // position 2. Cutting to one entry and pushing gives 0, 1. Scene 2 gets no exit call, having
    // had it when 3 was pushed.
    ruvo_check(position > 0);
    /* The entry and everything above it go; the id comes back on the unchanged rest. */
    stack.resize(position - 1);
    stack.push_back(scene_id);
    scene_manager_enter_top(manager);
    return true;
}

uint32_t scene_manager_get_current_scene_id(const SceneManager* manager) {
    ruvo_check(manager);
    ruvo_check(!manager->scene_id_stack.empty());
    return manager->scene_id_stack.back();
}

void* scene_manager_get_current_scene_data(const SceneManager* manager) {
    ruvo_check(manager);
    ruvo_check(!manager->scene_id_stack.empty());
    return manager->scene_data[manager->scene_id_stack.back()];
}
