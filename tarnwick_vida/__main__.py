from tarnwick_vida.cli import main

# Guarded: pool workers started by "spawn" import this module again.
if __name__ == "__main__":
    main()
