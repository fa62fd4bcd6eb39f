/*
 * Gathers the platform objects the engine worker needs and wraps them in a starter that turns a
 * start record into a running thread. The audio host and selection copier are made at once, while
 * injectors and correction monitors are made whenever the worker calls for one. Those later calls
 * hold the factory by shared pointer, so it lives as long as the services do.
 */
#include "app/engine/engine_worker_start.h"

#include "platform/hardware.h"

#include <utility>

namespace quillsong {

EngineWorkerServices engine_worker_services(const std::shared_ptr<PlatformBackends> &backends,
                                            std::shared_ptr<const cue::CueSounds> cues,
                                            ModelSources models) {
    EngineWorkerServices services;
    services.open_microphone = microphone_opener(backends->make_audio_host());
    services.make_injector = [backends](InjectMode mode) {
        return backends->make_text_injector(mode);
    };
    services.make_correction_monitor = [backends] { return backends->make_correction_monitor(); };
    services.play_cue = [cues = std::move(cues)](cue::Cue cue) {
        if (cues)
            cues->play(cue);
    };
    services.prepare_model = model_preparer(std::move(models));
    services.detect_hardware = [] { return HardwareProfile::detect(); };
    services.selection = backends->make_selection_copier();
    return services;
}

WorkerStarter engine_worker_starter(ModelSources models, EngineWorkerTimings timings) {
    return [models = std::move(models), timings](WorkerStart &start) -> IoResult<WorkerThread> {
        // Checked before the receiver is moved out, so a refused start leaves the record
        // untouched.
        if (!start.backends)
            return fail(IoError::with_message(IoErrorKind::InvalidInput,
                                              "no platform backends to build the engine from"));
        EngineWorkerArgs args;
        args.shared = start.shared;
        args.settings = start.settings;
        args.bindings = start.bindings;
        args.launch_at_login = start.launch_at_login;
        args.listener_ready = start.listener_ready;
        // Moved, not copied: a start record can supply one worker only.
        args.triggers = std::move(start.bus_receiver);
        // The lambda returns by value, so the copy is finished before the lock is released.
        args.startup = start.settings->with_lock([](const Config &config) { return config; });
        args.data_root = start.data_root;
        args.services = engine_worker_services(start.backends, start.cues, models);
        args.timings = timings;
        return spawn_engine_worker(std::move(args));
    };
}

WorkerStarter engine_worker_starter() {
    ModelSources models;
    return engine_worker_starter(std::move(models), EngineWorkerTimings{});
}

} // namespace quillsong
