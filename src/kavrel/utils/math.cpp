// Convergence test of a skill's curriculum.
#include "kv.hpp"

#include "../common.hpp"

#include <vector>

PYBIND11_MODULE(math, m) {
    kv::wire(m);
    m.doc() = "Numeric helpers of the kit.";
    // True when the mean of the recent rewards reaches the threshold; equality counts. Every
    // reward is converted to float, even those before the window.
    kv::def(m, "reward_history_converged", "reward_threshold, episode_rewards",
            [](py::object reward_threshold, py::object episode_rewards) {
                std::vector<double> rewards;
                for (py::handle r : py::iter(episode_rewards)) rewards.push_back(py::float_(r.cast<py::object>()));
                // An empty history has no mean, and the division below would be 0/0.
                if (rewards.empty()) return false;
                double threshold = py::float_(reward_threshold);
                // The recent rewards: the curriculum's window of latest episodes.
                constexpr size_t window = common::episode_window;
                // A history shorter than the window is averaged over its own length: 1, 2, 3 gives
                // 2.
                size_t start = rewards.size() > window ? rewards.size() - window : 0;
                double sum = 0;
                for (size_t i = start; i < rewards.size(); ++i) sum += rewards[i];
                return sum / static_cast<double>(rewards.size() - start) >= threshold;
            });
}
