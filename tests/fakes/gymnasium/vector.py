"""gymnasium.vector.AsyncVectorEnv as far as the tests use it: each
sub-environment is built and run in a worker process of its own, started
by multiprocessing's default start method (fork on Linux, as in Gymnasium
1.x), and driven through a pipe; close() ends the workers and joins them."""

import multiprocessing

import numpy as np


def _worker(env_fn, pipe, parent_pipe):
    parent_pipe.close()
    env = env_fn()
    try:
        while True:
            command, data = pipe.recv()
            if command == "reset":
                pipe.send(env.reset(**data))
            elif command == "step":
                pipe.send(env.step(data))
            elif command == "close":
                env.close()
                pipe.send(None)
                break
    finally:
        pipe.close()


class AsyncVectorEnv:
    def __init__(self, env_fns, context=None):
        ctx = multiprocessing.get_context(context)
        self.num_envs = len(env_fns)
        self.parent_pipes = []
        self.processes = []
        for env_fn in env_fns:
            parent_pipe, child_pipe = ctx.Pipe()
            process = ctx.Process(target=_worker, args=(env_fn, child_pipe, parent_pipe), daemon=True)
            self.parent_pipes.append(parent_pipe)
            self.processes.append(process)
            process.start()
            child_pipe.close()

    def _gather(self, timeout=None):
        results = []
        for pipe in self.parent_pipes:
            if not pipe.poll(timeout):
                raise multiprocessing.TimeoutError(f"the worker did not answer within {timeout} seconds")
            results.append(pipe.recv())
        return results

    def reset(self, *, seed=None, options=None):
        for pipe in self.parent_pipes:
            pipe.send(("reset", {"seed": seed, "options": options}))
        results = self._gather()
        return np.stack([observation for observation, _ in results]), {}

    def step(self, actions):
        for pipe, action in zip(self.parent_pipes, actions):
            pipe.send(("step", action))
        results = self._gather()
        observations, rewards, terminated, truncated, _ = zip(*results)
        return np.stack(observations), np.array(rewards), np.array(terminated), np.array(truncated), {}

    def close(self, *, timeout=None, terminate=False):
        if terminate:
            for process in self.processes:
                process.terminate()
        else:
            for pipe in self.parent_pipes:
                pipe.send(("close", None))
            self._gather(timeout)
        for pipe in self.parent_pipes:
            pipe.close()
        for process in self.processes:
            process.join()
