/* pipewire-tone: makes and removes the test tones of a private PipeWire
 * server for PulseAudioServer (tests/support/PulseAudioServer.cpp).
 *
 *   pipewire-tone create NAME HERTZ CHANNELS AMPLITUDE [--into NODE] [KEY=VALUE]...
 *   pipewire-tone destroy ID
 *
 * "create" makes a node of the server's own test tone (the SPA
 * "audiotestsrc" inside an adapter, kept after this program ends) with the
 * given node properties, waits until the session manager has given it its
 * ports, gives it one channel (mono) when CHANNELS is 1, switches it
 * to render on demand for whichever node drives it, sets its frequency and
 * its amplitude (the node's channel volumes: the sine itself is at full
 * scale), links it into the node named NODE when asked (a link kept after
 * this program ends too), then prints the tone node's global id. The
 * frequency is a float property that the JSON of pw-cli cannot express (its
 * type table calls it an integer), hence this program.
 * "destroy" removes a node made so, and its links. The server is the one of
 * $PIPEWIRE_RUNTIME_DIR / $XDG_RUNTIME_DIR. Exit status 0 on success. */
#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

struct tone {
    struct pw_main_loop* loop;
    struct pw_core* core;
    struct pw_proxy* node;
    struct pw_registry* registry;
    struct pw_proxy* link;
    struct spa_hook core_listener;
    struct spa_hook proxy_listener;
    struct spa_hook node_listener;
    struct spa_hook registry_listener;
    struct spa_hook link_listener;
    const char* into;    /* the name of the node to link the tone into */
    uint32_t into_id;    /* its global id once seen */
    uint32_t link_id;    /* the link's global id once bound */
    uint32_t id;         /* the node's global id once bound */
    uint32_t ports;      /* its output ports as last told */
    uint32_t want_ports; /* the loop ends when bound with this many ports; 0: any */
    uint32_t rate;       /* the server's default clock rate */
    int pending;         /* the sync awaited, or -1 */
    bool synced;
    bool failed;
};

static void core_info(void* data, const struct pw_core_info* info)
{
    struct tone* t = data;
    const char* rate = info->props != NULL ? spa_dict_lookup(info->props, "default.clock.rate") : NULL;
    if (rate != NULL)
        t->rate = (uint32_t)atoi(rate);
}

static void core_done(void* data, uint32_t id, int seq)
{
    struct tone* t = data;
    if (id == PW_ID_CORE && seq == t->pending) {
        t->synced = true;
        pw_main_loop_quit(t->loop);
    }
}

/* Every error ends the program: it makes nothing but its own objects. */
static void core_error(void* data, uint32_t id, int seq, int res, const char* message)
{
    struct tone* t = data;
    (void)seq;
    fprintf(stderr, "pipewire-tone: error on object %u: %s (%s)\n", id, message, spa_strerror(res));
    t->failed = true;
    pw_main_loop_quit(t->loop);
}

static const struct pw_core_events core_events = {
    PW_VERSION_CORE_EVENTS,
    .info = core_info,
    .done = core_done,
    .error = core_error,
};

/* Bound, with its ports as wanted. */
static bool ready(const struct tone* t)
{
    return t->id != SPA_ID_INVALID && t->ports > 0 && (t->want_ports == 0 || t->ports == t->want_ports);
}

static void check_ready(struct tone* t)
{
    if (ready(t))
        pw_main_loop_quit(t->loop);
}

static void proxy_bound(void* data, uint32_t global_id)
{
    struct tone* t = data;
    t->id = global_id;
    check_ready(t);
}

static void proxy_removed(void* data)
{
    struct tone* t = data;
    t->failed = true;
    pw_main_loop_quit(t->loop);
}

static const struct pw_proxy_events proxy_events = {
    PW_VERSION_PROXY_EVENTS,
    .bound = proxy_bound,
    .removed = proxy_removed,
};

static void node_info(void* data, const struct pw_node_info* info)
{
    struct tone* t = data;
    t->ports = info->n_output_ports;
    check_ready(t);
}

static const struct pw_node_events node_events = {
    PW_VERSION_NODE_EVENTS,
    .info = node_info,
};

static void registry_global(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                            const struct spa_dict* props)
{
    struct tone* t = data;
    (void)permissions;
    (void)version;
    const char* name = props != NULL ? spa_dict_lookup(props, PW_KEY_NODE_NAME) : NULL;
    if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && name != NULL && t->into != NULL && strcmp(name, t->into) == 0) {
        t->into_id = id;
        pw_main_loop_quit(t->loop);
    }
}

static const struct pw_registry_events registry_events = {
    PW_VERSION_REGISTRY_EVENTS,
    .global = registry_global,
};

static void link_bound(void* data, uint32_t global_id)
{
    struct tone* t = data;
    t->link_id = global_id;
    pw_main_loop_quit(t->loop);
}

static const struct pw_proxy_events link_events = {
    PW_VERSION_PROXY_EVENTS,
    .bound = link_bound,
    .removed = proxy_removed,
};

static void timed_out(void* data, uint64_t expirations)
{
    struct tone* t = data;
    (void)expirations;
    fprintf(stderr, "pipewire-tone: no answer in time\n");
    t->failed = true;
    pw_main_loop_quit(t->loop);
}

/* Runs the loop until the condition holds; false on an error or timeout. */
static bool run_until(struct tone* t, bool (*condition)(const struct tone*))
{
    while (!condition(t) && !t->failed)
        pw_main_loop_run(t->loop);
    return !t->failed;
}

static bool synced(const struct tone* t)
{
    return t->synced;
}

static bool target_seen(const struct tone* t)
{
    return t->into_id != SPA_ID_INVALID;
}

static bool link_bound_yet(const struct tone* t)
{
    return t->link_id != SPA_ID_INVALID;
}

/* Waits until the server has handled every request sent so far. */
static bool sync_with_server(struct tone* t)
{
    t->synced = false;
    t->pending = pw_core_sync(t->core, PW_ID_CORE, 0);
    return run_until(t, synced);
}

/* One channel (where the session manager gave it two): the rendered format
 * and the node's port layout. */
static void make_mono(struct tone* t)
{
    uint8_t formatBuffer[512];
    struct spa_pod_builder fb = SPA_POD_BUILDER_INIT(formatBuffer, sizeof formatBuffer);
    struct spa_audio_info_raw rendered = {
        .format = SPA_AUDIO_FORMAT_F32, .rate = 44100, .channels = 1, .position = {SPA_AUDIO_CHANNEL_MONO}};
    const struct spa_pod* format = spa_format_audio_raw_build(&fb, SPA_PARAM_Format, &rendered);
    pw_node_set_param((struct pw_node*)t->node, SPA_PARAM_Format, 0, format);

    uint8_t portBuffer[512];
    struct spa_pod_builder pb = SPA_POD_BUILDER_INIT(portBuffer, sizeof portBuffer);
    struct spa_audio_info_raw ports = {
        .format = SPA_AUDIO_FORMAT_F32P, .rate = t->rate, .channels = 1, .position = {SPA_AUDIO_CHANNEL_MONO}};
    const struct spa_pod* portFormat = spa_format_audio_raw_build(&pb, SPA_PARAM_Format, &ports);
    uint8_t configBuffer[1024];
    struct spa_pod_builder cb = SPA_POD_BUILDER_INIT(configBuffer, sizeof configBuffer);
    const struct spa_pod* config = spa_pod_builder_add_object(
        &cb, SPA_TYPE_OBJECT_ParamPortConfig, SPA_PARAM_PortConfig, SPA_PARAM_PORT_CONFIG_direction,
        SPA_POD_Id(SPA_DIRECTION_OUTPUT), SPA_PARAM_PORT_CONFIG_mode, SPA_POD_Id(SPA_PARAM_PORT_CONFIG_MODE_dsp),
        SPA_PARAM_PORT_CONFIG_format, SPA_POD_Pod(portFormat));
    pw_node_set_param((struct pw_node*)t->node, SPA_PARAM_PortConfig, 0, config);
}

static void set_tone(struct tone* t, float hertz, int channels, float amplitude)
{
    uint8_t buffer[512];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const float volumes[2] = {amplitude, amplitude};
    /* Not live: the tone renders what each cycle of its driver asks for
     * instead of keeping a timer of its own (which stops for good when a
     * cycle comes late). The channel volumes belong to the node's converter
     * alone; "volume" would scale the sine twice, in the tone and in the
     * converter. */
    const struct spa_pod* props =
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_live, SPA_POD_Bool(false),
                                   SPA_PROP_frequency, SPA_POD_Float(hertz), SPA_PROP_channelVolumes,
                                   SPA_POD_Array(sizeof(float), SPA_TYPE_Float, (uint32_t)channels, volumes));
    pw_node_set_param((struct pw_node*)t->node, SPA_PARAM_Props, 0, props);
}

/* Links the tone's output into the node named t->into (each side's free
 * port, as the link factory picks them: one channel each). */
static bool link_into(struct tone* t)
{
    t->registry = pw_core_get_registry(t->core, PW_VERSION_REGISTRY, 0);
    if (t->registry == NULL)
        return false;
    pw_registry_add_listener(t->registry, &t->registry_listener, &registry_events, t);
    if (!run_until(t, target_seen))
        return false;
    char output[16], input[16];
    snprintf(output, sizeof output, "%u", t->id);
    snprintf(input, sizeof input, "%u", t->into_id);
    struct pw_properties* props = pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, output, PW_KEY_LINK_INPUT_NODE, input,
                                                    PW_KEY_OBJECT_LINGER, "true", NULL);
    t->link = pw_core_create_object(t->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0);
    pw_properties_free(props);
    if (t->link == NULL)
        return false;
    pw_proxy_add_listener(t->link, &t->link_listener, &link_events, t);
    return run_until(t, link_bound_yet) && sync_with_server(t);
}

static int create(struct tone* t, int argc, char** argv)
{
    if (argc < 6)
        return 2;
    const float hertz = strtof(argv[3], NULL);
    const int channels = atoi(argv[4]);
    const float amplitude = strtof(argv[5], NULL);
    if (hertz <= 0.0f || (channels != 1 && channels != 2) || amplitude < 0.0f)
        return 2;
    struct pw_properties* props =
        pw_properties_new("factory.name", "audiotestsrc", "node.name", argv[2], "object.linger", "true", NULL);
    int first = 6;
    if (argc >= 8 && strcmp(argv[6], "--into") == 0) {
        t->into = argv[7];
        first = 8;
    }
    for (int i = first; i < argc; ++i) {
        char* equals = strchr(argv[i], '=');
        if (equals == NULL) {
            pw_properties_free(props);
            return 2;
        }
        *equals = '\0';
        pw_properties_set(props, argv[i], equals + 1);
    }
    t->node = pw_core_create_object(t->core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0);
    pw_properties_free(props);
    if (t->node == NULL)
        return 1;
    pw_proxy_add_listener(t->node, &t->proxy_listener, &proxy_events, t);
    pw_node_add_listener((struct pw_node*)t->node, &t->node_listener, &node_events, t);
    /* The session manager sets up the node's format and ports (two
     * channels) when it sees it; one channel is set after that. */
    if (!run_until(t, ready))
        return 1;
    if (channels == 1) {
        make_mono(t);
        t->want_ports = 1;
        if (!run_until(t, ready) || !sync_with_server(t))
            return 1;
    }
    set_tone(t, hertz, channels, amplitude);
    if (!sync_with_server(t))
        return 1;
    if (t->into != NULL && !link_into(t))
        return 1;
    printf("%u\n", t->id);
    return 0;
}

static int destroy(struct tone* t, int argc, char** argv)
{
    if (argc != 3)
        return 2;
    char* end = NULL;
    const unsigned long id = strtoul(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0')
        return 2;
    struct pw_registry* registry = pw_core_get_registry(t->core, PW_VERSION_REGISTRY, 0);
    if (registry == NULL)
        return 1;
    pw_registry_destroy(registry, (uint32_t)id);
    const bool ok = sync_with_server(t);
    pw_proxy_destroy((struct pw_proxy*)registry);
    return ok ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc < 2 || (strcmp(argv[1], "create") != 0 && strcmp(argv[1], "destroy") != 0)) {
        fprintf(stderr, "usage: pipewire-tone create NAME HERTZ CHANNELS AMPLITUDE [--into NODE] [KEY=VALUE]...\n"
                        "       pipewire-tone destroy ID\n");
        return 2;
    }
    pw_init(&argc, &argv);
    struct tone t;
    memset(&t, 0, sizeof t);
    t.id = SPA_ID_INVALID;
    t.into_id = SPA_ID_INVALID;
    t.link_id = SPA_ID_INVALID;
    t.pending = -1;
    t.rate = 48000;
    int status = 1;
    t.loop = pw_main_loop_new(NULL);
    struct pw_context* context = t.loop != NULL ? pw_context_new(pw_main_loop_get_loop(t.loop), NULL, 0) : NULL;
    if (context != NULL)
        t.core = pw_context_connect(context, NULL, 0);
    if (t.core == NULL) {
        fprintf(stderr, "pipewire-tone: cannot connect to the server: %s\n", strerror(errno));
    } else {
        pw_core_add_listener(t.core, &t.core_listener, &core_events, &t);
        struct spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(t.loop), timed_out, &t);
        struct timespec timeout = {20, 0};
        pw_loop_update_timer(pw_main_loop_get_loop(t.loop), timer, &timeout, NULL, false);
        status = strcmp(argv[1], "create") == 0 ? create(&t, argc, argv) : destroy(&t, argc, argv);
        if (status == 2)
            fprintf(stderr, "pipewire-tone: bad arguments\n");
        /* The node lingers: neither forgetting it here nor leaving the
         * server removes it. */
        if (t.link != NULL) {
            spa_hook_remove(&t.link_listener);
            pw_proxy_destroy(t.link);
        }
        if (t.registry != NULL) {
            spa_hook_remove(&t.registry_listener);
            pw_proxy_destroy((struct pw_proxy*)t.registry);
        }
        if (t.node != NULL) {
            spa_hook_remove(&t.node_listener);
            spa_hook_remove(&t.proxy_listener);
            pw_proxy_destroy(t.node);
        }
        pw_core_disconnect(t.core);
    }
    if (context != NULL)
        pw_context_destroy(context);
    if (t.loop != NULL)
        pw_main_loop_destroy(t.loop);
    pw_deinit();
    return status;
}
