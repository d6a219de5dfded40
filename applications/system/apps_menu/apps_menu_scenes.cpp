/*
 * Implements the menu's two scenes: an animated title, and a page of placeholders reached from it
 * with a short OK or Start. The key arrives on the GUI thread, which just posts a custom event;
 * the start scene's event handler then asks the scene manager for the next scene. Handlers fetch
 * their widgets from the current scene's data and hold the GUI lock while touching them. What an
 * enter handler creates or registers, the matching exit handler must remove.
 */
#include "apps_menu_i.h"

#include <check.h>

#define APPS_MENU_SCENE_START_TITLE "APPS"
#define APPS_MENU_FRONT_ICON        "/ext/apps_assets/apps_menu/animations/apps_menu_front_13x13.anim"
#define APPS_MENU_BACK_ICON         "/ext/apps_assets/apps_menu/images/apps_menu_back_18x18.bin"
#define APPS_MENU_FRONT_PLACEHOLDER \
    "/ext/apps_assets/apps_menu/images/apps_placeholder_front_49x16.bin"
#define APPS_MENU_BACK_PLACEHOLDER \
    "/ext/apps_assets/apps_menu/images/apps_placeholder_back_98x44.bin"
#define APPS_MENU_PLACEHOLDER_TEXT "Coming soon..."

/* By AppsMenuSceneStartInOutAnimType, then DesktopSwitchDirection. */
static const AppsMenuSceneStartInOutAnimInfo
    apps_menu_scene_start_anims[2][DesktopSwitchDirectionsCount] = {
        {{8, 0, 165, 0, 59}, {-8, 0, 165, 0, 59}},
        {{0, -8, 135, 60, 67}, {0, 8, 135, 60, 67}},
};
// Used when the start scene is entered again: a zero duration leaves the title still, and the icon
// starts and stops at 59, where the enter animation ends.
static const AppsMenuSceneStartInOutAnimInfo apps_menu_scene_start_anim_none = {0, 0, 0, 59, 59};

// Reads the switch direction at the time of the call, so the exit animation follows the direction
// then in force, not the one seen on entry. The result points into a static table and needs no
// release.
static const AppsMenuSceneStartInOutAnimInfo*
apps_menu_scene_start_anim(AppsMenu* app, AppsMenuSceneStartInOutAnimType type) {
    return &apps_menu_scene_start_anims[type][desktop_get_switch_direction(app->desktop)];
}

/* GUI thread. */
static bool apps_menu_scene_start_input_callback(const InputEvent* event, void* context) {
    AppsMenu* app = (AppsMenu*)context;
    // Other keys and press types return false and are left to other handlers.
    if (event->type == InputTypeShort &&
        (event->key == InputKeyOk || event->key == InputKeyStart)) {
        scene_app_post_custom_event(&app->scene_app, AppsMenuCustomEventLaunchMain);
        return true;
    }
    return false;
}

static void apps_menu_scene_start_enter(void* context) {
    AppsMenu* app = (AppsMenu*)context;
    AppsMenuSceneStart* scene =
        (AppsMenuSceneStart*)scene_manager_get_current_scene_data(app->scene_app.scene_manager);
    // Held for the callback registration alone; title_scene_enter takes the lock itself.
    gui_lock(app->gui);
    gui_layer_add_input_callback(
        gui_get_layer(app->gui, GuiLayerIdMain), apps_menu_scene_start_input_callback, app
    );
    gui_unlock(app->gui);
    const TitleSceneContent content = {
        APPS_MENU_SCENE_START_TITLE, APPS_MENU_FRONT_ICON, APPS_MENU_BACK_ICON};
    title_scene_enter(
        scene,
        app->gui,
        app->scene_app.event_loop,
        &app->screen,
        &content,
        apps_menu_scene_start_anim(app, AppsMenuSceneStartInOutAnimTypeEnter),
        &apps_menu_scene_start_anim_none
    );
}

// Custom events count as handled, even one that matches neither branch; other event types are
// passed on.
static bool apps_menu_scene_start_event(const SceneManagerEvent* event, void* context) {
    AppsMenu* app = (AppsMenu*)context;
    if (event->type != SceneManagerEventTypeCustom)
        return false;
    if (event->event == AppsMenuCustomEventLaunchMain) {
        scene_manager_next_scene(app->scene_app.scene_manager, AppsMenuSceneIdMain);
    } else if (event->event == AppsMenuCustomEventAboutToExit) {
        AppsMenuSceneStart* scene =
            (AppsMenuSceneStart*)scene_manager_get_current_scene_data(app->scene_app.scene_manager);
        title_scene_run_anim(
            scene, app->gui, apps_menu_scene_start_anim(app, AppsMenuSceneStartInOutAnimTypeExit)
        );
    }
    return true;
}

static void apps_menu_scene_start_exit(void* context) {
    AppsMenu* app = (AppsMenu*)context;
    AppsMenuSceneStart* scene =
        (AppsMenuSceneStart*)scene_manager_get_current_scene_data(app->scene_app.scene_manager);
    gui_lock(app->gui);
    // Removed before the cards are freed, so no further key press posts a launch for a scene that
    // is being left.
    gui_layer_remove_input_callback(
        gui_get_layer(app->gui, GuiLayerIdMain), apps_menu_scene_start_input_callback
    );
    gui_unlock(app->gui);
    // Leaves is_not_first_enter set in the scene data, which makes title_scene_enter choose the
    // still variant on return from the main scene.
    title_scene_exit(scene, app->gui);
}

// The caller must hold the GUI lock and owns the label; apps_menu_scene_main_exit frees both that
// are made here.
static Label* apps_menu_placeholder_text(Widget* parent, Align align) {
    Label* label = label_alloc(parent);
    label_set_text(label, APPS_MENU_PLACEHOLDER_TEXT);
    label_set_text_align(label, TextAlignCenter);
    widget_set_align(label_get_base(label), align);
    return label;
}

static void apps_menu_scene_main_enter(void* context) {
    AppsMenu* app = (AppsMenu*)context;
    AppsMenuSceneMain* scene =
        (AppsMenuSceneMain*)scene_manager_get_current_scene_data(app->scene_app.scene_manager);
    gui_lock(app->gui);
    // The start scene hid the bar through title_scene_enter, so it has to be shown again here.
    system_screen_show_nav_bar(&app->screen, true);

    scene->front_placeholder = image_alloc(app->screen.front_scene_window);
    image_set_source(scene->front_placeholder, APPS_MENU_FRONT_PLACEHOLDER);
    widget_set_align(image_get_base(scene->front_placeholder), AlignCenter);
    // Made after the image and in the same window, so that the text lies over the picture.
    scene->front_placeholder_text =
        apps_menu_placeholder_text(app->screen.front_scene_window, AlignCenter);

    scene->back_placeholder = image_alloc(app->screen.back_scene_window);
    image_set_source(scene->back_placeholder, APPS_MENU_BACK_PLACEHOLDER);
    Widget* back_image = image_get_base(scene->back_placeholder);
    widget_set_align(back_image, AlignTopMid);
    // An offset from the top alignment: the image sits 4 rows below the window's top edge.
    widget_set_pos_y(back_image, 4);
    // The parent is the image, not the window, so the text lines up with the picture's bottom edge
    // and moves with it.
    scene->back_placeholder_text = apps_menu_placeholder_text(back_image, AlignBottomMid);
    gui_unlock(app->gui);
}

// Leaves every event unhandled, including the about-to-exit one, so this scene plays no exit
// animation.
static bool apps_menu_scene_main_event(const SceneManagerEvent* event, void* context) {
    (void)event;
    (void)context;
    return false;
}

static void apps_menu_scene_main_exit(void* context) {
    AppsMenu* app = (AppsMenu*)context;
    AppsMenuSceneMain* scene =
        (AppsMenuSceneMain*)scene_manager_get_current_scene_data(app->scene_app.scene_manager);
    gui_lock(app->gui);
    // The back text is a child of the back image and must go first; freeing the image beforehand
    // would take the label's object with it.
    label_free(scene->back_placeholder_text);
    image_free(scene->back_placeholder);
    label_free(scene->front_placeholder_text);
    image_free(scene->front_placeholder);
    gui_unlock(app->gui);
    *scene = AppsMenuSceneMain{};
}

// The initialisers are positional: enter, exit, event, then the data size. Exit comes before
// event, unlike the order in which the functions are defined above.
static const Scene apps_menu_scene_start = {
    apps_menu_scene_start_enter,
    apps_menu_scene_start_exit,
    apps_menu_scene_start_event,
    sizeof(AppsMenuSceneStart),
};
static const Scene apps_menu_scene_main = {
    apps_menu_scene_main_enter,
    apps_menu_scene_main_exit,
    apps_menu_scene_main_event,
    sizeof(AppsMenuSceneMain),
};

const Scene* const apps_menu_scenes[AppsMenuSceneIdCount] = {
    &apps_menu_scene_start,
    &apps_menu_scene_main,
};
