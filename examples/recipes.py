"""The recipes of the example reports: a sum, a table and a chart.

The renderer reads the registry `recipes`: each name maps to the recipe
callable and the keyword arguments it is called with.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd


def add(a, b):
    return a + b


def people(n_top):
    df = pd.DataFrame({"Name": ["Tom", "Nick", "Juli"], "Age": [20, 21, 19]})
    return df.head(n_top)


def sine_chart(start, stop, interval):
    t = np.arange(start, stop, interval)
    fig, ax = plt.subplots(figsize=(6.4, 3.6))
    ax.plot(t, np.sin(2 * np.pi * t))
    ax.set(xlabel="time (s)", ylabel="voltage (mV)", title="A sine curve")
    ax.grid()
    return fig


recipes = {
    "sum": [add, {"a": 2, "b": 5}],
    "people": [people, {"n_top": 2}],
    "sine": [sine_chart, {"start": 0.0, "stop": 2.0, "interval": 0.01}],
}
