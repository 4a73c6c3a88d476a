// Runs a scene with the brisel library and prints its figures every 50
// steps, the pieces the liquid is in and how much of it was seeded; with a
// third argument, saves the last picture as a binary PPM file.
//   drop_stats [SCENE [STEPS [PICTURE.ppm]]]
#include <brisel/brisel.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    brisel::Settings settings;
    settings.scene = argc > 1 ? argv[1] : "drop";
    const int steps = argc > 2 ? std::atoi(argv[2]) : 200;
    try {
        brisel::Simulation sim(settings);
        std::printf("step,liquid,seeded,mass,regions,area_ratio\n");
        for (int done = 0; done < steps;) {
            const int chunk = steps - done < 50 ? steps - done : 50;
            sim.step(chunk);
            done += chunk;
            const brisel::Stats s = sim.stats();
            std::printf("%lld,%d,%d,%.6f,%d,%.6f\n", s.step, s.liquid, s.seeded, s.mass, s.regions, s.area_ratio);
        }
        // The particles' own masses add up to the figures' mass.
        const brisel::Particles p = sim.particles();
        double mass = 0.0;
        for (std::size_t k = 0; k < p.masses.size(); ++k)
            if (p.kinds[k] == brisel::kind_liquid) mass += p.masses[k];
        std::printf("particles %zu, liquid mass %.6f, grid %d x %d\n", sim.particle_count(), mass,
                    sim.field(brisel::Field::pressure).nx(), sim.field(brisel::Field::pressure).ny());
        if (argc > 3) {
            const int w = 300, h = 300;
            std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
            sim.render(rgb.data(), w, h);
            std::FILE* file = std::fopen(argv[3], "wb");
            if (file == nullptr) {
                std::fprintf(stderr, "drop_stats: cannot write %s\n", argv[3]);
                return 1;
            }
            std::fprintf(file, "P6\n%d %d\n255\n", w, h);
            std::fwrite(rgb.data(), 1, rgb.size(), file);
            std::fclose(file);
        }
    } catch (const brisel::Error& e) {
        std::fprintf(stderr, "drop_stats: %s\n", e.what());
        return 2;
    }
    return 0;
}
