import os
import re

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def test_readme_examples_run(tmp_path, monkeypatch):
    # The examples run one after another, each on what the ones before defined.
    blocks = re.findall(r"```python\n(.*?)```", open(README).read(), re.S)
    monkeypatch.chdir(tmp_path)
    scope = {}
    exec(compile(blocks[0], "README.md", "exec"), scope)
    assert scope["proba"].shape == (1000, 2)
    assert scope["contrib"].shape[0] == 1000
    exec(compile(blocks[1], "README.md", "exec"), scope)
    assert scope["proba"].shape == (1000, 2)
    assert scope["rows"].shape == scope["weights"].shape == (1000, 5)
    assert ((scope["rows"] >= 0) & (scope["rows"] < 1000)).all()
