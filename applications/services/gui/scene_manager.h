#pragma once

/* Scenes of an application: a stack of scene ids whose enter, exit and event handlers the
 * manager calls in order as scenes are pushed, popped and searched for. No thread and no lock:
 * the application calls it on its own thread. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2,
} SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event; /* the custom event's number; 0 for Back */
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
/* True when the event was consumed. */
typedef bool (*SceneEventCallback)(const SceneManagerEvent* event, void* context);

typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    size_t data_size; /* 0: the scene has no data block */
} Scene;

/* Indexed by scene id; not copied, so it must outlive the manager. */
typedef const Scene* const SceneArray[];

typedef struct SceneManager SceneManager;

/* One zero-filled data block per scene with a size; the stack starts empty, no handler runs. */
SceneManager* scene_manager_alloc(const Scene* const* scenes, uint32_t scene_count, void* context);
/* Exit of the top scene (if any), then frees every data block and the manager. */
void scene_manager_free(SceneManager* manager);

void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id);
/* False when no scene is left afterwards (or the stack was empty). */
bool scene_manager_previous_scene(SceneManager* manager);
/* Back to the top scene; when not consumed, as scene_manager_previous_scene. */
bool scene_manager_handle_back_event(SceneManager* manager);
/* The top scene's answer; false with an empty stack. */
bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t event);
/* Pops down to the newest entry of the id (which must be on the stack) and enters it again. */
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id);

uint32_t scene_manager_get_current_scene_id(const SceneManager* manager);
/* Null when the top scene has no data block. */
void* scene_manager_get_current_scene_data(const SceneManager* manager);

#ifdef __cplusplus
}
#endif
