// What a page turn of the feature panel costs the launcher while its window sits ready: the CPU
// time of one whole turn (every frame the fade timer would draw, painted and handed to the window
// system), on the real window with its background picture. A ready window turns a page every 7
// seconds, so a turn's time divided by 7 s is the share of a core the turns cost. Wants a display:
// run through bench/page_turn.sh, which starts a virtual screen.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "app/launcher_window.h"
#include "ui/feature_panel.h"

namespace {

struct Window {
    tarvo2::LauncherWindow window;
    tarvo2::FeaturePanel* panel = new tarvo2::FeaturePanel;

    Window()
    {
        window.setFeaturePanel(panel);
        window.show();
        settle();
    }
    static void settle()
    {
        for (int i = 0; i < 20; ++i)
            QApplication::processEvents();
    }
};

Window* window = nullptr;

// One turn as the timers drive it: each frame's steps, then the paint and flush they ask for.
void BM_PageTurn(benchmark::State& state)
{
    Window& w = *window;
    int frames = 0;
    for (auto _ : state) {
        w.panel->pressArrow(true);
        while (w.panel->fadeTimerActive()) {
            w.panel->fadeFrame();
            QApplication::sendPostedEvents();
            ++frames;
        }
    }
    state.counters["frames/turn"] = benchmark::Counter(double(frames) / double(state.iterations()));
}
BENCHMARK(BM_PageTurn)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Window shown;
    window = &shown;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
