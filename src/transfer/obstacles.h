// Moving solids: boxes and discs that follow a path of keyframes, move at a
// constant velocity or are dragged with the mouse. The cells an obstacle
// covers (their centres inside it) count as wall cells; the faces between
// them and the rest carry the obstacle's velocity (enforce_boundary), and
// liquid particles are kept out of it along its outward normal, as the
// walls' push-out keeps them off the walls.
#pragma once

namespace brisel {
struct World;
}

namespace obstacles {

// Whether the world has any obstacle.
bool any(const brisel::World& world);

// At the scene's set-up, after the walls are classified: the obstacles at
// their place at time 0, the cells they cover flagged WALL and the liquid
// particles laid out inside them (or closer than the clearance) removed.
void setUp(brisel::World& world);

// At a step's start: a drag given since the last step becomes this step's
// motion, from where the obstacle is to where the cursor took it.
void beginStep(brisel::World& world);

// For the substep that covers the fractions f0 ... f1 of the step: the
// obstacles at their places at f0 and their velocities over the substep.
void beginSubstep(brisel::World& world, double f0, double f1);

// Flags the covered cells WALL (after a classification of the cells).
void markCells(brisel::World& world);

// The liquid value of covered cells: that of a wall cell.
void markLiquidValues(brisel::World& world);

// The faces between covered and uncovered (non-wall) cells take the
// obstacle's velocity component (after the walls' boundary pass).
void setFaces(brisel::World& world);

// The obstacles to their places at the substep's end, the cell flags with
// them: cells left behind are no longer walls.
void advance(brisel::World& world);

// Liquid particles closer than three quarters of a cell to an obstacle (or
// inside it) go out along its outward normal to that distance, and lose
// their velocity towards it relative to its own.
void keepOut(brisel::World& world);

// The mouse: takes hold of the obstacle under (x, y), or in a world without
// obstacles makes a disc of radius 0.05 there; false if there is none to
// hold. drag moves the held one's centre so that it stays under the
// cursor (at the next step, at most the scene velocity limit fast); release
// lets go, and it stays where it was left.
bool grab(brisel::World& world, double x, double y);
void drag(brisel::World& world, double x, double y);
void release(brisel::World& world);

// Signed distance from (x, y) to obstacle k (negative inside) and the
// outward normal there.
double distance(const brisel::World& world, int k, double x, double y, double normal[2]);

}  // namespace obstacles
