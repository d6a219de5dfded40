/*
 * Builds the screen frame an application's scenes share, and runs the title scene shown inside it.
 * The frame is a window on the front display and, on the back one, a column of navigation bar and
 * window; scenes put their widgets into the two windows. A title scene adds a card to each window
 * and a timer that replays the front card's background animation. The frame must exist before
 * title_scene_enter and outlive title_scene_exit. The system_screen functions expect the caller to
 * hold the GUI lock, while the title_scene entry points take it themselves.
 */
#include "system_screen.h"

#include <check.h>

#include <stdlib.h>

#define TITLE_SCENE_FIRST_PERIOD_MS 1000
#define TITLE_SCENE_PERIOD_MS       5000

void system_screen_alloc(
    SystemScreen* screen, Gui* gui, const char* nav_image, const char* nav_text
) {
    ruvo_check(screen && gui);
    GuiLayer* layer = gui_get_layer(gui, GuiLayerIdMain);
    screen->front_scene_window = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));

    screen->back_container =
        flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
    flex_layout_set_spacing(screen->back_container, 2);
    Widget* column = flex_layout_get_base(screen->back_container);

    screen->back_nav_bar = nav_bar_alloc(column);
    Widget* bar = nav_bar_get_base(screen->back_nav_bar);
    widget_set_height(bar, 20);
    widget_set_padding(bar, 6, 6, 0, 0);
    nav_bar_set_header_image(screen->back_nav_bar, nav_image);
    nav_bar_set_header_text(screen->back_nav_bar, nav_text);

    screen->back_scene_window = widget_alloc(column);
    // The window grows into the height that the 20-row bar and the spacing of 2 leave in the
    // column.
    flex_layout_set_child_widget_grow(screen->back_container, screen->back_scene_window, 1);
}

void system_screen_free(SystemScreen* screen) {
    ruvo_check(screen);
    /* The column takes the bar and the window with it. */
    flex_layout_free(screen->back_container);
    widget_free(screen->front_scene_window);
    *screen = SystemScreen{};
}

void system_screen_show_nav_bar(SystemScreen* screen, bool visible) {
    ruvo_check(screen);
    widget_set_visible(nav_bar_get_base(screen->back_nav_bar), visible);
}

// Called with the GUI lock held. A zero title_duration skips the title's movement, but the icon
// animation is started regardless.
static void title_scene_anim(TitleScene* scene, const TitleSceneAnimInfo* info) {
    if (info->title_duration)
        anim_title_card_run_title_anim(
            scene->front_card, info->title_start, info->title_stop, info->title_duration
        );
    anim_title_card_run_icon_anim(scene->front_card, info->icon_start, info->icon_stop);
}

/* Application thread (the loop's timer). */
static void title_scene_timer_callback(void* context) {
    TitleScene* scene = (TitleScene*)context;
    gui_lock(scene->gui);
    anim_title_card_run_background_anim(scene->front_card);
    gui_unlock(scene->gui);
    // The timer starts with the short period and is restarted once with the long one, so the
    // background plays about 1 s after entry, then at 6 s, 11 s and so on.
    if (scene->is_timer_initial_run) {
        scene->is_timer_initial_run = false;
        ruvo_event_loop_timer_start(scene->timer, TITLE_SCENE_PERIOD_MS);
    }
}

void title_scene_enter(
    TitleScene* scene,
    Gui* gui,
    RuvoEventLoop* loop,
    SystemScreen* screen,
    const TitleSceneContent* content,
    const TitleSceneAnimInfo* first,
    const TitleSceneAnimInfo* later
) {
    ruvo_check(scene && gui && loop && screen && content && first && later);
    gui_lock(gui);
    scene->front_card = anim_title_card_alloc(screen->front_scene_window);
    anim_title_card_set_title(scene->front_card, content->title);
    anim_title_card_set_icon(scene->front_card, content->front_icon_anim);
    // The flag lives in the scene's data and title_scene_exit does not clear it, so the first
    // entry plays one animation and later entries the other.
    title_scene_anim(scene, scene->is_not_first_enter ? later : first);
    scene->is_not_first_enter = true;

    scene->back_card = title_card_alloc(screen->back_scene_window);
    title_card_set_title(scene->back_card, content->title);
    title_card_set_icon(scene->back_card, content->back_icon);
    system_screen_show_nav_bar(screen, false);
    gui_unlock(gui);

    // The callback reads gui and is_timer_initial_run, so both are set before the timer starts.
    // Setting the flag on each entry brings back the short first period.
    scene->gui = gui;
    scene->is_timer_initial_run = true;
    scene->timer = ruvo_event_loop_timer_alloc(
        loop, title_scene_timer_callback, RuvoEventLoopTimerTypePeriodic, scene
    );
    ruvo_event_loop_timer_start(scene->timer, TITLE_SCENE_FIRST_PERIOD_MS);
}

void title_scene_run_anim(TitleScene* scene, Gui* gui, const TitleSceneAnimInfo* info) {
    ruvo_check(scene && gui && info);
    gui_lock(gui);
    title_scene_anim(scene, info);
    gui_unlock(gui);
}

void title_scene_exit(TitleScene* scene, Gui* gui) {
    ruvo_check(scene && gui);
    // Freed before the cards because its callback draws on front_card, and outside the GUI lock,
    // which that callback takes.
    ruvo_event_loop_timer_free(scene->timer);
    scene->timer = NULL;
    gui_lock(gui);
    anim_title_card_free(scene->front_card);
    title_card_free(scene->back_card);
    gui_unlock(gui);
    scene->front_card = NULL;
    scene->back_card = NULL;
}
